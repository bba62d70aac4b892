// What vorx-record writes: a BVH file (the hierarchy rebuilt from the
// received skeleton, one MOTION line per frame) or a CSV file (one column per
// channel). The file appears under its name only once it is complete: it is
// written as NAME.part and renamed at the end.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bvh.h"
#include "vorxsdkclient.h"

namespace vorxtools {

// The BVH hierarchy of a received skeleton and, for each of its channels in
// file order, the channel number it takes its value from (-1: none, written
// as 0).
struct BvhLayout
{
    Bvh hierarchy;
    std::vector<int> columns;
    // What BVH cannot keep (base rotations, odd names), once each.
    std::vector<std::string> warnings;
};

// Each joint's parent is the joint its parent name names, the nearest
// ancestor of the joint before it when names repeat, or none (a root). A
// joint without transforms or children named bvhEndSiteName(parent) becomes
// an End Site. Rotation channels are written in the order the joint's
// rotation order composes them; for a skeleton streamed from a BVH file by
// vorx-sim that is the file's own order, so the file comes back as it was.
BvhLayout bvhLayoutFromSkeleton(const vorx::SkeletonData& skeleton);

// How far, relatively, a measured rate may be from a whole number of frames a
// second to be taken as exactly that: room for the arrival times' jitter over
// a recording of a second or so. (29.97 frames a second, 0.1% below 30, is
// taken as 30.)
constexpr double kWholeRateTolerance = 0.003;

// The frame time of frames numbered first..last that arrived over seconds:
// exactly 1/N when the rate is within kWholeRateTolerance of a whole number N
// of frames a second, otherwise rounded to four significant digits, so that
// the jitter does not show; 0 when it cannot be told.
double estimateFrameTime(int first_frame, int last_frame, double seconds);

bool sameSkeleton(const vorx::SkeletonData& a, const vorx::SkeletonData& b);

class Recording
{
public:
    enum Format
    {
        BvhFormat,
        CsvFormat
    };

    Recording() = default;
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // The format of a file name (.bvh or .csv, in any case); false for
    // other names.
    static bool formatOf(const std::string& path, Format* format);

    // Creates FILE.part; false with *error when it cannot be created or FILE
    // is a directory.
    bool open(const std::string& path, Format format, std::string* error);
    // Must come before the first frame, and may come again until then;
    // *warnings receives what the file cannot keep.
    void setSkeleton(const vorx::SkeletonData& skeleton, std::vector<std::string>* warnings);
    bool hasSkeleton() const { return _has_skeleton; }
    const vorx::SkeletonData& skeleton() const { return _skeleton; }
    // values has one value per channel of the skeleton; seconds is the time
    // since the first frame arrived (the CSV's time column). False with
    // *error when writing failed.
    bool addFrame(int frame, const vorx::ChannelValues& values, const vorx::Timecode& timecode,
                  std::string* error, double seconds = 0.0);
    int frameCount() const { return _n_frames; }
    // Pushes what is written so far to the file; false with *error when the
    // file takes no more (a full disk).
    bool flush(std::string* error);
    // Writes the complete file under its name. For BVH, requires a skeleton
    // and uses frame_time in the header.
    bool finish(double frame_time, std::string* error);
    // Removes what was written.
    void discard();

private:
    std::string _path;
    std::string _part_path;
    Format _format = BvhFormat;
    std::FILE* _part = nullptr;
    bool _has_skeleton = false;
    vorx::SkeletonData _skeleton;
    BvhLayout _layout;
    int _n_frames = 0;
    std::string _csv_header;
    std::string _line;
    std::vector<float> _row;
};

}  // namespace vorxtools
