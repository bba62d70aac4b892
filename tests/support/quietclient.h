// A C++ client whose hooks do nothing, for the test and benchmark programs
// that need only one or two of them.
#pragma once

#include "vorxsdkclient.h"

namespace vorxtest {

class QuietClient : public vorx::Client
{
protected:
    void errorOccurred(const vorx::String&) const override {}
    void connectionEstablished() override {}
    void connectionClosed() override {}
    void skeletonChanged(const vorx::SkeletonData&) override {}
    void attachJoint(const vorx::String&, const vorx::String&) override {}
    void setJointPropertyValue(const vorx::String&, const vorx::String&,
                               const vorx::String&) override
    {
    }
    void onLineChanged() override {}
    void streamingChanged() override {}
    void frameReceived(int, const vorx::ChannelValues&, const vorx::Timecode&) override {}
    void markReceived(int, const vorx::String&) override {}
};

}  // namespace vorxtest
