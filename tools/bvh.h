// BVH motion files: the hierarchy of joints with their offsets and channels,
// and the motion as one line of channel values per frame. Shared by the
// simulator (which streams a file), the recorder (which writes one) and the
// tests.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorxtools {

enum class BvhChannel : unsigned char
{
    Xposition,
    Yposition,
    Zposition,
    Xrotation,
    Yrotation,
    Zrotation
};

// The name under which the tools stream an End Site: after its parent, so
// that a recording can tell End Sites from other joints without channels.
std::string bvhEndSiteName(const std::string& parent_name);

// "Xposition" .. "Zrotation".
const char* bvhChannelName(BvhChannel channel);
bool isBvhRotation(BvhChannel channel);
// 0 for x, 1 for y, 2 for z.
int bvhChannelAxis(BvhChannel channel);
BvhChannel bvhChannel(bool rotation, int axis);

struct BvhJoint
{
    // Empty for an End Site.
    std::string name;
    // Index of the parent in Bvh::joints; -1 for a root.
    int parent = -1;
    bool end_site = false;
    std::array<float, 3> offset{{0.0f, 0.0f, 0.0f}};
    // At most 6; none for an End Site.
    std::vector<BvhChannel> channels;
};

struct Bvh
{
    // Depth first, as written in the file: each joint after its parent, and a
    // joint's whole subtree before its next sibling. The frame lines hold the
    // channels of the joints in this order.
    std::vector<BvhJoint> joints;
    double frame_time = 0.0;
    int n_frames = 0;
    // n_frames * channelCount() values, frame after frame.
    std::vector<float> values;

    int channelCount() const;
    // The first value of frame i; requires 0 <= i < n_frames.
    const float* frame(int i) const { return values.data() + std::size_t(i) * channelCount(); }
};

// Reads BVH text. Line endings may be LF, CRLF or mixed; tabs, blank lines,
// trailing blanks and exponents are accepted. Returns false with *error set
// to "NAME:LINE: what was expected", NAME being the name given.
bool parseBvh(std::string_view text, const std::string& name, Bvh* out, std::string* error);
// parseBvh on the contents of a file; a file that cannot be read gives
// "PATH: reason".
bool readBvhFile(const std::string& path, Bvh* out, std::string* error);

// The shortest decimal text that reads back as exactly the same float.
std::string formatBvhFloat(float value);
// "HIERARCHY" through the "Frame Time:" line, for n_frames frames. Requires
// the depth-first order described at Bvh::joints.
std::string formatBvhHeader(const Bvh& bvh, int n_frames);
// One frame line: the n values separated by spaces, then a newline.
void appendBvhFrameLine(std::string* out, const float* values, int n);
// The whole file.
std::string formatBvh(const Bvh& bvh);

}  // namespace vorxtools
