#include "vorxadaptivesampler.h"

#include <cassert>
#include <cmath>

#include "Nk/angles.h"
#include "Nk/floatmat.h"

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

bool allFinite(const float v[3])
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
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
        _interpolateValues(a->values, b->values, fraction, values);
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
            _uses.push_back(ChannelUse{t.channel_number, kind, axis});
        }
        plan.end_use = _uses.size();
        _plan.push_back(plan);
    }
}

void VORXAdaptiveSampler::_interpolateValues(const ChannelValues& older, const ChannelValues& newer,
                                             double fraction, ChannelValues& result) const
{
    assert(older.size() == newer.size());
    result.assign(older.size(), 0.0f);
    const float f = static_cast<float>(fraction);
    // A tie goes to the newer frame, as in the search for the nearest frame.
    const ChannelValues& nearer = fraction >= 0.5 ? newer : older;
    for (const JointPlan& joint : _plan) {
        float t1[3], r1[3], t2[3], r2[3];
        for (std::size_t k = 0; k < 3; ++k) {
            t1[k] = valueAt(older, joint.translation_channel[k]);
            t2[k] = valueAt(newer, joint.translation_channel[k]);
            r1[k] = DegToRad(valueAt(older, joint.rotation_channel[k]));
            r2[k] = DegToRad(valueAt(newer, joint.rotation_channel[k]));
        }
        // Outside the domain of the Euler-angle conversions there is no
        // rotation to interpolate; the nearer frame's channels stand in.
        if (!joint.has_sequence || !allFinite(r1) || !allFinite(r2)) {
            for (std::size_t u = joint.first_use; u < joint.end_use; ++u) {
                const int channel = _uses[u].channel;
                if (hasChannel(channel, result)) {
                    result[static_cast<std::size_t>(channel)] =
                        nearer[static_cast<std::size_t>(channel)];
                }
            }
            continue;
        }
        const int* seq = joint.sequence.data();
        const Nk3X3FloatMat from = NkComposeRotationMatrix(r1, seq);
        const Nk3X3FloatMat to = NkComposeRotationMatrix(r2, seq);
        Nk3X3FloatMat m;
        NkInterpolateRotationMatrix(&m, from, to, f);
        float r[3];
        NkGetDecomposedRotationMatrix(r, seq, m);
        float t[3];
        for (int k = 0; k < 3; ++k) t[k] = (t2[k] - t1[k]) * f + t1[k];
        for (std::size_t u = joint.first_use; u < joint.end_use; ++u) {
            const ChannelUse& use = _uses[u];
            if (use.kind == 2 || !hasChannel(use.channel, result)) continue;
            result[static_cast<std::size_t>(use.channel)] =
                use.kind == 0 ? t[use.axis] : RadToDeg(r[use.axis]);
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
