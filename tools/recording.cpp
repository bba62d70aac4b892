/*
 * Collects frames in a .part file and turns it into a finished BVH or CSV file. A Recording goes
 * through open, setSkeleton, addFrame for each frame, and then finish or discard; setSkeleton
 * fixes the columns and header text that the later calls rely on. CSV rows follow their header in
 * the .part file, which finish only has to rename. BVH rows wait there without a header until
 * finish writes the header and a copy of them to a second file. A failed finish does not delete
 * the frames, whereas a Recording destroyed while still open removes its .part file.
 */
#include "recording.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "Nk/socket_c.h"
#include "toolclient.h"

namespace vorxtools {

namespace {

bool isRotation(const vorx::Transform& t)
{
    return vorx::TransformType::Value(t.type) == vorx::TransformType::Rotation;
}

int axisOf(const vorx::Transform& t)
{
    return int(vorx::Axis::Value(t.axis));
}

// Parents by name, as bvhLayoutFromSkeleton describes; -1 for a root.
std::vector<int> parentsOf(const std::vector<vorx::JointData>& joints)
{
    // path and latest hold only joints before the current one, so a parent always has a lower
    // index and no cycle can form. A parent name that first appears later in the list leaves the
    // joint a root.
    std::vector<int> parent(joints.size(), -1);
    std::unordered_map<std::string, int> latest;
    // The previous joint and its ancestors as far as known, root first.
    std::vector<int> path;
    for (std::size_t i = 0; i < joints.size(); ++i) {
        const std::string& name = joints[i].parent_name;
        int p = -1;
        if (!name.empty()) {
            // Searched from the deep end, so the nearest ancestor wins. The cut then drops the
            // branch that has ended: path Hips, Spine, Head with parent name Hips becomes Hips.
            for (std::size_t k = path.size(); k-- > 0;) {
                if (joints[std::size_t(path[k])].name == name) {
                    p = path[k];
                    path.resize(k + 1);
                    break;
                }
            }
            if (p < 0) {
                // Off the current chain, the latest joint of that name is taken. The path restarts
                // with it alone, so its own ancestors are found through latest when they are named
                // again.
                const auto found = latest.find(name);
                path.clear();
                if (found != latest.end()) {
                    p = found->second;
                    path.push_back(p);
                }
            }
        } else {
            path.clear();
        }
        parent[i] = p;
        path.push_back(int(i));
        latest[joints[i].name] = int(i);
    }
    return parent;
}

// Puts a joint's rotation channels in the order its rotation order composes
// them, outermost first, unless they already are.
void orderRotations(const vorx::JointData& joint, std::vector<vorx::Transform>* transforms)
{
    // rank counts from the outermost rotation: the order x, y, z gives z rank 0, y rank 1 and x
    // rank 2, so the channels come out as z, y, x.
    int rank[3] = {-1, -1, -1};
    for (int p = 0; p < 3; ++p) {
        const int axis = int(vorx::Axis::Value(joint.rotation_order[std::size_t(p)]));
        if (axis < 0 || axis > 2 || rank[axis] >= 0) return;  // not a permutation: keep as sent
        rank[axis] = 2 - p;
    }
    // Only the slots that hold rotations are refilled, so translation channels keep their places.
    std::vector<std::size_t> positions;
    std::vector<vorx::Transform> rotations;
    for (std::size_t k = 0; k < transforms->size(); ++k) {
        if (isRotation((*transforms)[k])) {
            positions.push_back(k);
            rotations.push_back((*transforms)[k]);
        }
    }
    bool seen[3] = {false, false, false};
    int last_rank = -1;
    bool in_order = true;
    // Ranks must rise over the first channel of each axis; later ones about the same axis are not
    // judged. With z, y, x wanted, the channels z, y, x, z stay as they are.
    for (const vorx::Transform& t : rotations) {
        const int axis = axisOf(t);
        // Leaves before the sort, whose comparison would index rank outside its three entries.
        if (axis < 0 || axis > 2) return;
        if (seen[axis]) continue;
        seen[axis] = true;
        in_order = in_order && rank[axis] > last_rank;
        last_rank = rank[axis];
    }
    if (in_order) return;
    // Stable, so that channels about the same axis keep the order they were sent in.
    std::stable_sort(rotations.begin(), rotations.end(),
                     [&](const vorx::Transform& a, const vorx::Transform& b) {
                         return rank[axisOf(a)] < rank[axisOf(b)];
                     });
    // Whole transforms move, so each channel number stays with its axis.
    for (std::size_t k = 0; k < positions.size(); ++k) (*transforms)[positions[k]] = rotations[k];
}

// A joint name that reads back as the same name from a BVH line.
std::string bvhName(const std::string& name, std::size_t index, bool* changed)
{
    std::string out;
    for (unsigned char c : name)
        out += (c < 0x20 || c == 0x7f || c == '{' || c == '}') ? '_' : char(c);
    // Spaces inside the name are kept, and only one at either end is replaced: " Left Arm "
    // becomes "_Left Arm_".
    if (!out.empty() && out.front() == ' ') out.front() = '_';
    if (!out.empty() && out.back() == ' ') out.back() = '_';
    // The index is the joint's place in the received skeleton, not in the written file.
    if (out.empty()) out = "joint" + std::to_string(index);
    *changed = *changed || out != name;
    return out;
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b becomes "a""b".
std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

bool writeAll(std::FILE* f, const std::string& text)
{
    return std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

// Reads errno, so it has to come right after the call that failed, before another library call can
// change it.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Writes text and then the whole content of from to the file to.
bool writeHeaderAndCopy(std::FILE* to, const std::string& text, std::FILE* from)
{
    // The rows were written through this same stream, and C requires a flush or a seek between
    // writing and reading.
    if (!writeAll(to, text) || std::fseek(from, 0, SEEK_SET) != 0) return false;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), from);
        if (n > 0 && std::fwrite(buffer.data(), 1, n, to) != n) return false;
        // A short read is either the end or an error, and ferror tells which. Content that fills
        // the last buffer exactly takes one more round, which reads 0 bytes.
        if (n < buffer.size()) return !std::ferror(from);
    }
}

}  // namespace

BvhLayout bvhLayoutFromSkeleton(const vorx::SkeletonData& skeleton)
{
    // Joints are linked first and then walked depth first. Channels are appended during that walk,
    // so columns matches the channels of all written joints laid end to end.
    BvhLayout layout;
    const std::vector<vorx::JointData>& joints = skeleton.joints;
    const std::vector<int> parent = parentsOf(joints);
    std::vector<std::vector<int>> children(joints.size());
    std::vector<int> roots;
    for (std::size_t i = 0; i < joints.size(); ++i) {
        if (parent[i] < 0)
            roots.push_back(int(i));
        else
            children[std::size_t(parent[i])].push_back(int(i));
    }

    // Depth first, children in the order received; no recursion, so a deep
    // skeleton cannot exhaust the stack.
    std::vector<int> order;
    // Pushed in reverse because a stack gives back the last entry first: of the roots 0 and 3, 3
    // goes in first and 0 comes out first.
    std::vector<int> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        const int j = stack.back();
        stack.pop_back();
        order.push_back(j);
        const auto& c = children[std::size_t(j)];
        stack.insert(stack.end(), c.rbegin(), c.rend());
    }

    // Maps an index in the received skeleton to one in the hierarchy. The walk reaches a parent
    // before its children, so its entry is set when they read it.
    std::vector<int> written(joints.size(), -1);
    bool renamed = false, base_rotation = false;
    for (const int j : order) {
        const vorx::JointData& joint = joints[std::size_t(j)];
        const int p = parent[std::size_t(j)];
        BvhJoint b;
        b.parent = p < 0 ? -1 : written[std::size_t(p)];
        b.offset = {{joint.base_translation.x, joint.base_translation.y, joint.base_translation.z}};
        base_rotation = base_rotation || joint.base_rotation.x != 0.0f ||
                        joint.base_rotation.y != 0.0f || joint.base_rotation.z != 0.0f;
        // An End Site keeps its parent and offset but gets no name and no channels. A root never
        // becomes one.
        b.end_site = p >= 0 && joint.transforms.empty() && children[std::size_t(j)].empty() &&
                     joint.name == bvhEndSiteName(joints[std::size_t(p)].name);
        if (!b.end_site) {
            b.name = bvhName(joint.name, std::size_t(j), &renamed);
            std::vector<vorx::Transform> transforms = joint.transforms;
            orderRotations(joint, &transforms);
            for (const vorx::Transform& t : transforms) {
                // An axis out of range is clamped, not dropped, so every transform still gets a
                // column: -1 becomes 0 and 5 becomes 2.
                const int axis = std::min(2, std::max(0, axisOf(t)));
                b.channels.push_back(bvhChannel(isRotation(t), axis));
                const int c = t.channel_number;
                layout.columns.push_back(c >= 0 && c < skeleton.channel_count ? c : -1);
            }
        }
        written[std::size_t(j)] = int(layout.hierarchy.joints.size());
        layout.hierarchy.joints.push_back(std::move(b));
    }
    if (renamed) layout.warnings.push_back("joint names that a BVH line cannot hold were changed");
    if (base_rotation) layout.warnings.push_back("base rotations are not kept: BVH has none");
    return layout;
}

double estimateFrameTime(int first_frame, int last_frame, double seconds)
{
    // Written as !(seconds > 0.0) so that a NaN is refused too; seconds <= 0.0 would let it
    // through.
    if (last_frame <= first_frame || !(seconds > 0.0)) return 0.0;
    // Counts the intervals between frames, one fewer than the frames. Frames 0 to 120 over 2.002
    // seconds give a rate of about 59.94, which is within 0.003 * 60 = 0.18 of 60, so the result
    // is 1/60.
    const double frame_time = seconds / double(last_frame - first_frame);
    const double rate = 1.0 / frame_time;
    const double whole = std::round(rate);
    // A rate below one half rounds to 0, and the first test keeps that from becoming a division by
    // zero.
    if (whole >= 1.0 && std::fabs(rate - whole) <= kWholeRateTolerance * whole) return 1.0 / whole;
    // Scales the value to four digits before the point. For 0.0801234 the logarithm's floor is -2,
    // so scale is 10^5, 8012.34 rounds to 8012 and the result is 0.08012.
    const double scale = std::pow(10.0, 3.0 - std::floor(std::log10(frame_time)));
    return std::round(frame_time * scale) / scale;
}

// Compares exactly and in order, with no tolerance: the same joints in another order, or an offset
// that differs in its last bit, make a different skeleton.
bool sameSkeleton(const vorx::SkeletonData& a, const vorx::SkeletonData& b)
{
    // Equal joint counts are settled first, since the loop indexes both lists with one counter.
    if (a.channel_count != b.channel_count || a.joints.size() != b.joints.size()) return false;
    auto sameVector = [](const vorx::Vector3& x, const vorx::Vector3& y) {
        return x.x == y.x && x.y == y.y && x.z == y.z;
    };
    for (std::size_t i = 0; i < a.joints.size(); ++i) {
        const vorx::JointData& x = a.joints[i];
        const vorx::JointData& y = b.joints[i];
        if (x.name != y.name || x.parent_name != y.parent_name ||
            x.transforms.size() != y.transforms.size() ||
            !sameVector(x.base_translation, y.base_translation) ||
            !sameVector(x.base_rotation, y.base_rotation))
            return false;
        for (std::size_t k = 0; k < 3; ++k) {
            if (vorx::Axis::Value(x.rotation_order[k]) != vorx::Axis::Value(y.rotation_order[k]))
                return false;
        }
        for (std::size_t k = 0; k < x.transforms.size(); ++k) {
            const vorx::Transform& s = x.transforms[k];
            const vorx::Transform& t = y.transforms[k];
            if (vorx::TransformType::Value(s.type) != vorx::TransformType::Value(t.type) ||
                vorx::Axis::Value(s.axis) != vorx::Axis::Value(t.axis) ||
                s.channel_number != t.channel_number)
                return false;
        }
    }
    return true;
}

Recording::~Recording()
{
    // Still open means neither finished nor discarded. After a failed finish _part is null, so the
    // kept frames survive this.
    if (_part) discard();
}

bool Recording::formatOf(const std::string& path, Format* format)
{
    // Asks for at least one character before the extension: "a.bvh" passes and ".bvh" alone does
    // not. *format is left untouched when the answer is false.
    if (path.size() < 5) return false;
    std::string extension = path.substr(path.size() - 4);
    // The cast matters for names with non-ASCII bytes: tolower is undefined for negative values
    // other than EOF.
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".bvh") {
        *format = BvhFormat;
        return true;
    }
    if (extension == ".csv") {
        *format = CsvFormat;
        return true;
    }
    return false;
}

Recording::OpenResult Recording::open(const std::string& path, Format format, std::string* error)
{
    _path = path;
    _part_path = path + ".part";
    _format = format;
    // Found out now, not by the rename after the whole recording.
    struct stat status;
    // A stat that fails, as it does for a file not there yet, is no error at this point.
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        *error = "cannot write " + path + ": it is a directory";
        return CannotWrite;
    }
    // Never over an existing FILE.part (nor through a link of that name): it
    // may hold the only copy of an earlier take whose end failed. Read too:
    // the BVH frames are copied after the header at the end.
    _part = NkFileCreateNew(_part_path.c_str(), "w+b");
    if (!_part) {
        // Has a result of its own, so the caller can tell a leftover file from a path that cannot
        // be written.
        if (errno == EEXIST) {
            *error = _part_path +
                     " exists already; it may hold the frames of an earlier recording: move it "
                     "away or remove it";
            return PartExists;
        }
        *error = systemError("cannot write " + _part_path);
        return CannotWrite;
    }
    return Opened;
}

void Recording::setSkeleton(const vorx::SkeletonData& skeleton, std::vector<std::string>* warnings)
{
    _skeleton = skeleton;
    _has_skeleton = true;
    // BVH needs the whole layout, for the columns in addFrame and the hierarchy in finish. CSV
    // needs only the header line built below.
    if (_format == BvhFormat) {
        _layout = bvhLayoutFromSkeleton(skeleton);
        *warnings = _layout.warnings;
        return;
    }
    warnings->clear();
    // These three names have to stay in the order in which addFrame writes the fields before the
    // channel values.
    _csv_header = "frame,timecode,time";
    for (const std::string& name : channelNames(skeleton)) _csv_header += "," + csvField(name);
    _csv_header += "\n";
}

bool Recording::addFrame(int frame, const vorx::ChannelValues& values,
                         const vorx::Timecode& timecode, std::string* error, double seconds)
{
    // _line and _row are members so that their memory is reused from one frame to the next.
    _line.clear();
    if (_format == BvhFormat) {
        _row.resize(_layout.columns.size());
        // Moves values from channel order to file order: with columns 2, 0, -1 the values 5, 6, 7
        // are written as 7, 5, 0.
        for (std::size_t i = 0; i < _row.size(); ++i) {
            // Checked against the length of this row as well, since the layout only compared the
            // number with channel_count.
            const int c = _layout.columns[i];
            _row[i] = c >= 0 && std::size_t(c) < values.size() ? values[std::size_t(c)] : 0.0f;
        }
        appendBvhFrameLine(&_line, _row.data(), int(_row.size()));
    } else {
        // The header goes out together with the first row, which is why setSkeleton can still
        // replace it until then.
        if (_n_frames == 0) _line = _csv_header;
        // With hours at 255 the timecode field stays empty, but the commas on both sides of it are
        // written, so later columns do not shift.
        _line += std::to_string(frame) + "," +
                 (timecode.hours == 255 ? std::string() : timecodeText(timecode));
        // Microseconds: finer than any arrival time is worth.
        char time[32];
        std::snprintf(time, sizeof time, ",%.6f", seconds);
        _line += time;
        // Nothing is reordered or padded here as it is for BVH, so values needs one number per
        // channel to line up with the header.
        for (float v : values) _line += "," + formatBvhFloat(v);
        _line += "\n";
    }
    // BVH frame lines go to the file at once too (the header goes before a
    // copy of them at the end), so that a full disk shows while recording.
    if (!writeAll(_part, _line)) {
        *error = systemError("cannot write " + _part_path);
        return false;
    }
    // Counted only after the write succeeded, because finish puts this number in the BVH header.
    ++_n_frames;
    return true;
}

bool Recording::flush(std::string* error)
{
    // With no file open there is nothing to push, and that counts as success.
    if (_part && std::fflush(_part) != 0) {
        *error = systemError("cannot write " + _part_path);
        return false;
    }
    return true;
}

std::string Recording::keptNote() const
{
    // Ends the error messages of finish. The BVH wording tells the user that the kept file is not
    // a complete BVH by itself.
    return _format == BvhFormat ? "; the frames are kept in " + _part_path +
                                      " (its MOTION lines, without the BVH header)"
                                : "; the frames are kept in " + _part_path;
}

bool Recording::finish(double frame_time, std::string* error)
{
    // The frames reach the disk before anything depends on them.
    bool ok = true;
    // addFrame writes the CSV header with the first row, so a recording without frames gets it
    // here; without a skeleton it has just the three fixed columns.
    if (_format == CsvFormat && _n_frames == 0)
        ok = writeAll(_part, _has_skeleton ? _csv_header : std::string("frame,timecode,time\n"));
    // Not reached after a failed write, so errno still describes that write.
    ok = ok && NkFileSync(_part) == 0;
    if (!ok) {
        *error = systemError("cannot write " + _part_path) + keptNote();
        keep();
        return false;
    }
    // CSV: FILE.part is the whole file. BVH: the header and a copy of the
    // frames go to a file of their own, so that no failure can touch the
    // frames in FILE.part, which goes only once the whole file has its name.
    std::string whole_path = _part_path;
    if (_format == BvhFormat) {
        // The header states the frame time and the number of frames, which are settled only now.
        // That is why it could not be written ahead of the rows.
        _layout.hierarchy.frame_time = frame_time;
        whole_path = _path + ".whole.part";
        // What an end cut short by a crash may have left: never anything
        // but a partial copy, and never written through if it is a link.
        std::remove(whole_path.c_str());
        std::FILE* whole = NkFileCreateNew(whole_path.c_str(), "wb");
        if (!whole) {
            *error = systemError("cannot write " + whole_path) + keptNote();
            keep();
            return false;
        }
        ok = writeHeaderAndCopy(whole, formatBvhHeader(_layout.hierarchy, _n_frames), _part) &&
             NkFileSync(whole) == 0;
        // The message is made before fclose, which may change errno.
        std::string failure = ok ? std::string() : systemError("cannot write " + whole_path);
        // Buffered data may fail to be written only at the close, so its result counts too.
        // Testing ok keeps an earlier failure's message.
        if (std::fclose(whole) != 0 && ok) {
            ok = false;
            failure = systemError("cannot write " + whole_path);
        }
        if (!ok) {
            *error = failure + keptNote();
            // Only the copy goes; the rows in FILE.part stay.
            std::remove(whole_path.c_str());
            keep();
            return false;
        }
    }
    // Closed first: Windows renames no file that is open (CSV: FILE.part
    // itself), and nothing more is written to it.
    keep();
    // Separates two failures: false means the file never got its name, true that it is complete at
    // _path and only syncing the folder failed.
    bool renamed = false;
    if (NkFileReplace(whole_path.c_str(), _path.c_str(), &renamed) != 0) {
        if (!renamed) {
            *error = systemError("cannot rename " + whole_path + " to " + _path) + keptNote();
            // For CSV both paths are the same file, and removing it would delete the frames that
            // the message says are kept.
            if (whole_path != _part_path) std::remove(whole_path.c_str());
        } else {
            *error = systemError(_path + " is written but its folder could not be synced") +
                     (_format == BvhFormat ? keptNote() : std::string());
        }
        keep();
        return false;
    }
    keep();
    // The rows are now in the finished file as well. For CSV nothing is left to remove, as
    // FILE.part itself was renamed.
    if (_format == BvhFormat) std::remove(_part_path.c_str());
    return true;
}

// Closes the file and leaves it on disk. Clearing _part is what stops the destructor from deleting
// it, and it makes a second call harmless.
void Recording::keep()
{
    if (_part) std::fclose(_part);
    _part = nullptr;
}

void Recording::discard()
{
    // Goes by _part, not by the path: once keep has run, the file on disk is no longer this
    // function's to remove. It is closed first because some platforms refuse to delete an open
    // file.
    if (_part) {
        std::fclose(_part);
        std::remove(_part_path.c_str());
    }
    _part = nullptr;
}

}  // namespace vorxtools
