// VORXSession: the protocol client as the public faces present it, shared by
// the C++ client (and through it the C interface) and the core that bindings
// feed. It adds to VORXClient the state each request needs, with the
// libraries' messages, a copy of the current skeleton and the adaptive
// sampler fed with received frames.
#pragma once

#include <vector>

#include "vorxadaptivesampler.h"
#include "vorxclient.h"

class VORXSession : public VORXClient
{
public:
    VORXSession() : _sampler(&_skeleton) {}

    // The requests. Each does nothing and returns false after _stateError
    // with the message when the state does not allow it. Otherwise
    // requestConnect and requestCheckForEvent return what connect and
    // checkForEvent return, and the others true, what the send did being
    // reported through the hooks.
    bool requestConnect(const char* host);
    bool requestCheckForEvent(bool block);
    bool requestBeginStreaming();
    // On-line is enough, since the server's begin may be on its way.
    bool requestEndStreaming();
    bool requestMark(MarkType type, int number, const char* name);
    bool requestJointAttached(const std::string& first, const std::string& second);
    // "Not active." when not active, otherwise true.
    bool checkActive() { return _check(isActive(), "Not active."); }
    bool checkNotActive() { return _check(!isActive(), "Already active."); }

    // The latest complete skeleton; empty before the first.
    const AnimationData& skeleton() const { return _skeleton; }

    // While enabled, received frames feed the sampler; enabling and
    // disabling keep what it holds.
    void setSamplingEnabled(bool enabled) { _sampling_enabled = enabled; }
    bool samplingEnabled() const { return _sampling_enabled; }
    // False, values untouched, unless sampling is enabled, the client is
    // streaming and a frame is stored; otherwise advances the play position
    // by time_delta seconds and replaces values by those sampled there.
    bool sample(std::vector<float>& values, double time_delta)
    {
        return _sampling_enabled && isStreaming() && _sampler.sampleAtTimeDelta(time_delta, values);
    }
    // The current skeleton's channel count while sampling is enabled, else 0.
    int sampleChannelCount() const { return _sampling_enabled ? _skeleton.n_channels : 0; }

protected:
    // Told the message of a request refused for the state.
    virtual void _stateError(const char* message) = 0;

    // What the derived hooks call first, before passing the event on, so
    // that a sample from inside a hook finds the new state.
    void _noteSkeleton(const AnimationData& data)
    {
        _skeleton = data;
        _sampler.clear();
    }
    void _noteStreamingChanged() { _sampler.clear(); }
    // time: the frame's arrival, in seconds.
    void _noteFrame(int frame, const std::vector<float>& values, double time)
    {
        if (_sampling_enabled) _sampler.addFrame(values, frame, time);
    }

private:
    bool _check(bool condition, const char* message)
    {
        if (!condition) _stateError(message);
        return condition;
    }

    AnimationData _skeleton;
    VORXAdaptiveSampler _sampler;
    bool _sampling_enabled = false;
};
