#include "vorxadaptivesampler.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "Nk/math.h"
#include "Nk/rotationlanes.h"

namespace {

// The largest single-precision float, held in double precision; its negative
// is the unset play position.
constexpr double kLargestFloat = 3.4028234663852886e38;
constexpr double kUnsetPosition = -kLargestFloat;
constexpr double kDefaultRate = 60.0;  // frames per second

// True when the value lies inside the sequence.
bool hasChannel(int channel_number, const std::vector<float>& values)
{
    return channel_number >= 0 && static_cast<std::size_t>(channel_number) < values.size();
}

// True when the joint's rotation order names x, y and z once each: the domain
// of the Euler-angle conversions.
bool hasRotationSequence(const VORXClass::JointData& joint)
{
    int seen = 0;
    for (VORXClass::Axis axis : joint.rotation_order) {
        const int id = static_cast<int>(axis);
        if (id < 1 || id > 3 || (seen & (1 << id))) return false;
        seen |= 1 << id;
    }
    return true;
}

// values[channel], 0 for a channel outside values (or none, -1).
float valueAt(const std::vector<float>& values, int channel)
{
    return hasChannel(channel, values) ? values[static_cast<std::size_t>(channel)] : 0.0f;
}

}  // namespace

VORXAdaptiveSampler::VORXAdaptiveSampler(const VORXClass::AnimationData* skeleton_ptr)
    : _skeleton_ptr(skeleton_ptr), _last_position(kUnsetPosition), _n_frames(0)
{
    assert(skeleton_ptr != nullptr);
    for (int s = 0; s < _n_slots; ++s) _frames[s] = &_storage[s];
}

VORXAdaptiveSampler::~VORXAdaptiveSampler() = default;

void VORXAdaptiveSampler::addFrame(const ChannelValues& values, int frame, double time)
{
    // The frames of one skeleton follow an emptying, so the first of them is
    // the moment to work out what that skeleton fixes.
    if (_n_frames == 0) _planSkeleton();
    // Slot 4's frame falls out, or a slot not in use gives its storage.
    const int last = _n_frames < _n_slots ? _n_frames : _n_slots - 1;
    StoredFrame* stored = _frames[last];
    // The copy is the one step that can throw: it comes before anything else
    // changes, so that a failure leaves the stored frames as they were.
    stored->values = values;
    for (int s = last; s >= 1; --s) _frames[s] = _frames[s - 1];
    _frames[0] = stored;
    stored->frame = frame;
    stored->time = time;
    _prepareFrame(*stored, _n_frames > 0 ? _frames[1] : nullptr);
    if (_n_frames < _n_slots) ++_n_frames;
}

void VORXAdaptiveSampler::clear()
{
    _n_frames = 0;
    _last_position = kUnsetPosition;
}

bool VORXAdaptiveSampler::sampleAtTimeDelta(double delta, ChannelValues& values)
{
    const int n = _n_frames;
    if (n == 0) return false;

    // Frame numbers are the server's: take their differences in double
    // precision, where they cannot overflow.
    const StoredFrame& newest = *_frames[0];
    const StoredFrame& oldest = *_frames[n - 1];
    const double dt = newest.time - oldest.time;
    const double dn = static_cast<double>(newest.frame) - static_cast<double>(oldest.frame);
    const double rate = dt != 0.0 && dn > 0.0 ? dn / dt : kDefaultRate;
    const double target = delta * rate + _last_position;

    int best = -1;
    if (_last_position == kUnsetPosition) {
        best = 0;
    } else {
        double nearest = kLargestFloat;
        for (int s = 0; s < n; ++s) {
            const double distance = std::fabs(_frames[s]->frame - target);
            if (distance < nearest) {
                nearest = distance;
                best = s;
            }
        }
    }
    // No frame lies within the largest float of the target (a NaN or infinite
    // delta, for one): there is nothing to return, so nothing changes.
    if (best < 0) return false;

    const StoredFrame* fp = _frames[best];
    const StoredFrame* a = nullptr;
    const StoredFrame* b = nullptr;
    if (best + 1 < n && _frames[best + 1]->frame <= target && target <= fp->frame) {
        a = _frames[best + 1];
        b = fp;
    } else if (best >= 1 && fp->frame <= target && target <= _frames[best - 1]->frame) {
        a = fp;
        b = _frames[best - 1];
    }
    // Frames of different lengths cannot be interpolated (the server changed
    // the channel count without a new skeleton): the nearest one is returned.
    if (a != nullptr && a->frame != b->frame && a->values.size() == b->values.size()) {
        const double fraction =
            (target - a->frame) / (static_cast<double>(b->frame) - static_cast<double>(a->frame));
        assert(fraction >= 0.0 && fraction <= 1.0);
        _interpolateValues(*a, *b, fraction, values);
        _last_position = target;
        return true;
    }
    values = fp->values;
    _last_position = fp->frame;
    return true;
}

// The readings and writings of GetJointValues and SetJointValues: the value of
// a translation or rotation about an axis comes from the joint's last
// transform of that kind, and the writes go in the order of the transforms.
void VORXAdaptiveSampler::_planSkeleton()
{
    _plan.clear();
    _uses.clear();
    for (const VORXClass::JointData& joint : _skeleton_ptr->joints) {
        JointPlan plan;
        plan.has_sequence = hasRotationSequence(joint);
        plan.sequence = plan.has_sequence ? GetRotationSequence(joint) : std::array<int, 3>{};
        plan.translation_channel.fill(-1);
        plan.rotation_channel.fill(-1);
        plan.first_use = _uses.size();
        for (const VORXClass::Transform& t : joint.transforms) {
            assert(t.type != VORXClass::Transform::UndefinedType);
            const int axis = static_cast<int>(t.axis) - 1;
            assert(axis >= 0 && axis <= 2);
            int kind = 2;
            if (axis >= 0 && axis <= 2) {
                if (t.type == VORXClass::Transform::TranslationType) {
                    kind = 0;
                    plan.translation_channel[static_cast<std::size_t>(axis)] = t.channel_number;
                } else if (t.type == VORXClass::Transform::RotationType) {
                    kind = 1;
                    plan.rotation_channel[static_cast<std::size_t>(axis)] = t.channel_number;
                }
            }
            // The element's row for now; its place once the lanes are known.
            _uses.push_back(ChannelUse{t.channel_number, kind < 2 ? 3 * kind + axis : -1});
        }
        plan.end_use = _uses.size();
        _plan.push_back(plan);
    }
    const std::size_t n = (_plan.size() + 7) / 8 * 8;
    _n_lanes = n;
    _channel_end = 0;
    _negative_channel = false;
    for (const ChannelUse& use : _uses) {
        if (use.channel < 0) {
            _negative_channel = true;
        } else if (static_cast<std::size_t>(use.channel) >= _channel_end) {
            _channel_end = static_cast<std::size_t>(use.channel) + 1;
        }
    }
    _reads.assign(6 * n, -1);
    for (std::size_t j = 0; j < _plan.size(); ++j) {
        for (std::size_t u = _plan[j].first_use; u < _plan[j].end_use; ++u) {
            long& source = _uses[u].source;
            if (source >= 0) source = source * static_cast<long>(n) + static_cast<long>(j);
        }
        for (std::size_t k = 0; k < 3; ++k) {
            _reads[k * n + j] = _plan[j].translation_channel[k];
            _reads[(3 + k) * n + j] = _plan[j].rotation_channel[k];
        }
    }
    // The lanes beyond the joints read channel 0.
    _reads_end = 0;
    for (std::size_t i = 0; i < 6 * n; ++i) {
        int& read = _reads[i];
        if (i % n >= _plan.size()) read = 0;
        if (read < 0) {
            _reads_end = static_cast<std::size_t>(-1);
            break;
        }
        _reads_end = std::max(_reads_end, static_cast<std::size_t>(read) + 1);
    }
    _sequences.resize(3 * n);
    _has_sequence.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const bool has = j < _plan.size() && _plan[j].has_sequence;
        _has_sequence[j] = has ? -1 : 0;
        for (std::size_t p = 0; p < 3; ++p) {
            _sequences[p * n + j] = has ? _plan[j].sequence[p] : static_cast<int>(p) + 1;
        }
    }
    for (StoredFrame& stored : _storage) {
        stored.translation.resize(3 * n);
        stored.rotatable.resize(n);
        stored.rotation.resize(9 * n);
        stored.has_step.resize(n);
        stored.step.resize(3 * n);
    }
    for (std::vector<float>* v : {&_work_x, &_work_sin, &_work_cos, &_work_angle, &_work_vector}) {
        v->resize(3 * n);
    }
    _work_y.resize(6 * n);  // a sample's translations and rotations at the end
    _work_length.resize(n);
    _work_w.resize(n);
    _work_how.resize(n);
}

// NkComposeRotationMatrix and NkGetRotationVector step by step, over all
// joints at once.
void VORXAdaptiveSampler::_prepareFrame(StoredFrame& stored, const StoredFrame* previous)
{
    const std::size_t n = _n_lanes;
    const Work w = _work();
    float *const y = w.y, *const x = w.x, *const s = w.s, *const c = w.c, *const a = w.a;
    // The values each joint reads, by element: translations, and rotations
    // in degrees into a.
    const int* const reads = _reads.data();
    const float* const values = stored.values.data();
    if (_reads_end <= stored.values.size()) {
        // Every joint names all its channels, and they are in the frame.
        for (std::size_t i = 0; i < 3 * n; ++i) {
            stored.translation[i] = values[reads[i]];
            a[i] = values[reads[3 * n + i]];
        }
    } else {
        for (std::size_t i = 0; i < 3 * n; ++i) {
            stored.translation[i] = valueAt(stored.values, reads[i]);
            a[i] = valueAt(stored.values, reads[3 * n + i]);
        }
    }
    std::fill(stored.has_step.begin(), stored.has_step.end(), 0);
    NkDegToRadLanes(3 * n, a, y);
    // Outside the domain of the Euler-angle conversions (no sequence, or an
    // angle not finite) there is no rotation to interpolate.
    NkAnglesBySequenceLanes(n, _sequences.data(), y, _has_sequence.data(), x,
                            stored.rotatable.data());
    for (std::size_t j = _plan.size(); j < n; ++j) {
        // The first joint's angles again: zeros would send every lane of the
        // padding to the scalar road.
        for (std::size_t p = 0; p < 3; ++p) x[p * n + j] = x[p * n];
    }
    NkSinCosN(x, 3 * n, s, c);
    NkComposeLanes(n, _sequences.data(), s, c, stored.rotation.data());
    if (previous == nullptr || previous->values.size() != stored.values.size()) return;

    // The rotation from the previous frame's: its x-y-z angles, the
    // quaternion of their halves, its rotation vector.
    NkRelativeDecompArgumentsLanes(n, stored.rotation.data(), previous->rotation.data(), y, x,
                                   _work_how.data());
    NkAtan2N(y, x, 3 * n, a);
    NkHalfAnglesLanes(n, _work_how.data(), a, x);
    NkSinCosN(x, 3 * n, s, c);
    NkQuaternionLanes(n, s, c, _work_vector.data(), _work_length.data(), _work_w.data());
    NkTwiceAtan2N(_work_length.data(), _work_w.data(), n, a);
    NkRotationVectorLanes(n, _work_vector.data(), _work_length.data(), a, stored.step.data());
    for (std::size_t j = 0; j < _plan.size(); ++j) {
        stored.has_step[j] = stored.rotatable[j] && previous->rotatable[j];
    }
}

// NkInterpolateRotationMatrix and NkGetDecomposedRotationMatrix step by step,
// with what the two frames fix already at hand, over all joints at once.
void VORXAdaptiveSampler::_interpolateValues(const StoredFrame& older, const StoredFrame& newer,
                                             double fraction, ChannelValues& result)
{
    assert(older.values.size() == newer.values.size());
    result.assign(older.values.size(), 0.0f);
    const float f = static_cast<float>(fraction);
    // A tie goes to the newer frame, as in the search for the nearest frame.
    const ChannelValues& nearer = fraction >= 0.5 ? newer.values : older.values;
    const std::size_t n = _n_lanes;
    const Work w = _work();
    float *const y = w.y, *const x = w.x, *const s = w.s, *const c = w.c, *const a = w.a;
    float* const length = _work_length.data();
    NkScaledVectorLanes(n, newer.step.data(), f, _work_vector.data(), length);
    NkSinCosN(length, n, s, c);
    NkTurnDecompArgumentsLanes(n, _work_vector.data(), length, s, c, older.rotation.data(),
                               _sequences.data(), y, x, _work_how.data());
    NkAtan2N(y, x, 3 * n, a);
    // The translations, then the rotations by axis in degrees, into y.
    NkLerpLanes(3 * n, older.translation.data(), newer.translation.data(), f, y);
    NkDecompFinishLanes(n, _sequences.data(), _work_how.data(), a, x);
    NkRadToDegLanes(3 * n, x, y + 3 * n);
    // The writes go joint by joint, as channels may be shared.
    const bool all_in_result = !_negative_channel && _channel_end <= result.size();
    for (std::size_t j = 0; j < _plan.size(); ++j) {
        const JointPlan& joint = _plan[j];
        const bool interpolated = older.rotatable[j] && newer.rotatable[j];
        // Outside the domain of the Euler-angle conversions the nearer
        // frame's channels stand in.
        assert(!interpolated || newer.has_step[j]);
        for (std::size_t u = joint.first_use; u < joint.end_use; ++u) {
            const ChannelUse& use = _uses[u];
            if (!all_in_result && !hasChannel(use.channel, result)) continue;
            const std::size_t channel = static_cast<std::size_t>(use.channel);
            if (!interpolated) {
                result[channel] = nearer[channel];
            } else if (use.source >= 0) {
                result[channel] = y[use.source];
            }
        }
    }
}

int AxisId(VORXClass::Axis axis)
{
    const int id = static_cast<int>(axis);
    assert(id >= 1 && id <= 3);
    return id;
}

void GetJointValues(float trans[3], float rot[3], const VORXClass::JointData& joint,
                    const std::vector<float>& values)
{
    for (int k = 0; k < 3; ++k) trans[k] = rot[k] = 0.0f;
    for (const VORXClass::Transform& t : joint.transforms) {
        const float v = hasChannel(t.channel_number, values) ? values[t.channel_number] : 0.0f;
        switch (t.type) {
            case VORXClass::Transform::TranslationType:
                trans[AxisId(t.axis) - 1] = v;
                break;
            case VORXClass::Transform::RotationType:
                rot[AxisId(t.axis) - 1] = DegToRad(v);
                break;
            default:
                assert(t.type != VORXClass::Transform::UndefinedType);
                break;
        }
    }
}

void SetJointValues(const float trans[3], const float rot[3], const VORXClass::JointData& joint,
                    std::vector<float>& values)
{
    for (const VORXClass::Transform& t : joint.transforms) {
        if (!hasChannel(t.channel_number, values)) continue;
        switch (t.type) {
            case VORXClass::Transform::TranslationType:
                values[t.channel_number] = trans[AxisId(t.axis) - 1];
                break;
            case VORXClass::Transform::RotationType:
                values[t.channel_number] = RadToDeg(rot[AxisId(t.axis) - 1]);
                break;
            default:
                assert(!"translation or rotation");
                break;
        }
    }
}

std::array<int, 3> GetRotationSequence(const VORXClass::JointData& joint)
{
    return {AxisId(joint.rotation_order[2]), AxisId(joint.rotation_order[1]),
            AxisId(joint.rotation_order[0])};
}

float DegToRad(float degrees)
{
    return static_cast<float>(static_cast<double>(degrees / 180.0f) * 3.141592653589793);
}

float RadToDeg(float radians)
{
    return static_cast<float>(static_cast<double>(radians) / 3.141592653589793 * 180.0);
}
