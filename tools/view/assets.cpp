/*
 * Builds the viewer page's files into the program and finds them by request path. VORX_ASSET
 * places a file's bytes between two labels, VORX_ENTRY turns the two labels into a start and a
 * size in kAssets, and findAsset searches that table. A new file needs both a VORX_ASSET line and
 * a VORX_ENTRY line.
 */
#include "assets.h"

#include <cstring>

// Each file is copied into the program's read-only data at build time.
#define VORX_ASSET(symbol, file)                                                  \
    extern "C" const unsigned char symbol[];                                      \
    extern "C" const unsigned char symbol##_end[];                                \
    __asm__(".section .rodata\n"                                                  \
            ".balign 16\n" #symbol ":\n"                                          \
            ".incbin \"" VORX_VIEW_ASSET_DIR "/" file "\"\n" #symbol        \
            "_end:\n"                                                             \
            ".byte 0\n"                                                           \
            ".previous\n");

VORX_ASSET(vorx_view_index_html, "page/index.html")
VORX_ASSET(vorx_view_view_js, "page/view.js")
VORX_ASSET(vorx_view_view_css, "page/view.css")
VORX_ASSET(vorx_view_favicon, "page/favicon.svg")
VORX_ASSET(vorx_view_three_js, "vendor/three.module.min.js")
VORX_ASSET(vorx_view_orbit_js, "vendor/OrbitControls.js")
VORX_ASSET(vorx_view_three_license, "vendor/LICENSE")

namespace vorxtools {

namespace {

// The size is the distance between the two labels, so the zero byte placed after _end is not
// counted and is not sent.
#define VORX_ENTRY(path, type, symbol) \
    {path, type, symbol, std::size_t(symbol##_end - symbol)}

const char kJs[] = "text/javascript; charset=utf-8";

const Asset kAssets[] = {
    VORX_ENTRY("/", "text/html; charset=utf-8", vorx_view_index_html),
    VORX_ENTRY("/view.js", kJs, vorx_view_view_js),
    VORX_ENTRY("/view.css", "text/css; charset=utf-8", vorx_view_view_css),
    VORX_ENTRY("/favicon.svg", "image/svg+xml", vorx_view_favicon),
    VORX_ENTRY("/three.module.min.js", kJs, vorx_view_three_js),
    VORX_ENTRY("/OrbitControls.js", kJs, vorx_view_orbit_js),
    VORX_ENTRY("/three-LICENSE.txt", "text/plain; charset=utf-8", vorx_view_three_license),
};

}  // namespace

// Compares the whole path, case included, so "/view.js/" or "/index.html" finds nothing. The
// result points into a static table: it stays valid and the caller must not free it.
const Asset* findAsset(const std::string& path)
{
    for (const Asset& a : kAssets)
        if (path == a.path) return &a;
    return nullptr;
}

}  // namespace vorxtools
