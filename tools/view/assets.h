// The page's files, built into the program: the only things the web server
// ever sends from its table.
#pragma once

#include <cstddef>
#include <string>

namespace vorxtools {

struct Asset
{
    const char* path;  // as requested, "/" for the page
    const char* content_type;
    const unsigned char* data;
    std::size_t size;
};

// The asset served at exactly this path, or null.
const Asset* findAsset(const std::string& path);

}  // namespace vorxtools
