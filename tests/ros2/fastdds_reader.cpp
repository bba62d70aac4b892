// A ROS 2 subscriber's view of vorx-ros2, from another DDS implementation:
// Fast DDS with the types fastddsgen made from the same IDL. Prints what it
// receives, one line a record, until SIGTERM or --seconds.
//
// Usage: fastdds_reader [--seconds S] [--domain ID] [--brief] NAMESPACE...
//   reads /tf, and NAMESPACE/{joint_states,skeleton,frame,marks} for each
//   NAMESPACE (/vorx, /vorx/s1, ...). Lines:
//   matched TOPIC
//   tf SEC NSEC N, then N lines: t PARENT CHILD TX TY TZ QX QY QZ QW
//   js NS SEC NSEC N, then N lines: j NAME POSITION
//   marker NS SEC NSEC FRAME_ID TYPE N, then N lines: p X Y Z
//   frame NS SEC NSEC FRAME_ID TIME_REF_SEC SOURCE
//   mark NS TEXT
//   --brief: for huge messages: only /tf and NAMESPACE/frame are read, and
//   of /tf only the tf lines are printed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "ros_messagesPubSubTypes.h"

using namespace eprosima::fastdds::dds;
namespace msgs = geometry_msgs::msg::dds_;

namespace {

// Subscribes through Fast DDS and turns each sample into text lines on stdout, which another
// process can parse. main parses the arguments, creates one UDP-only participant and, through its
// add lambda, one topic, reader and listener per ROS topic. From then on the work happens in
// Reader callbacks on Fast DDS threads, which take samples and hand them to the print function
// chosen for that topic. main only polls g_stop and the deadline, then tears down. The callbacks
// share stdout under g_print, and the DDS readers must be deleted before the listeners they call.
std::atomic<bool> g_stop(false);
// Written only while main parses arguments, before any participant exists, so the callbacks read
// it without a lock.
bool g_brief = false;
// Held for a whole record, not a line: a tf header and its t lines must stay together though
// callbacks may run on different threads.
std::mutex g_print;

void onStop(int)
{
    // Nothing more is done here, because stdio, mutexes and DDS calls are not safe inside a signal
    // handler; main's loop notices the flag.
    g_stop = true;
}

// Listener for one topic, generic over the message type. It carries the namespace because a sample
// does not say which topic it came from, and the print functions need it to label their lines.
template <typename Message>
class Reader : public DataReaderListener
{
public:
    Reader(std::string topic, std::string ns, void (*print)(const std::string&, const Message&))
        : _topic(std::move(topic)), _ns(std::move(ns)), _print(print)
    {
    }

    void on_subscription_matched(DataReader*, const SubscriptionMatchedStatus& status) override
    {
        // The callback also runs when a writer goes away, with a negative change; only gains are
        // reported.
        if (status.current_count_change > 0) {
            std::lock_guard<std::mutex> lock(g_print);
            std::printf("matched %s\n", _topic.c_str());
            std::fflush(stdout);
        }
    }

    void on_data_available(DataReader* reader) override
    {
        Message m;
        SampleInfo info;
        // One callback may stand for several waiting samples, so take until none is left.
        while (reader->take_next_sample(&m, &info) == ReturnCode_t::RETCODE_OK) {
            // Samples without valid data only report a change of instance state, such as a writer
            // disposing of it; m holds no message then.
            if (!info.valid_data) continue;
            std::lock_guard<std::mutex> lock(g_print);
            // Runs with g_print held, so a print function must not lock it again.
            _print(_ns, m);
            // stdout to a file or pipe is block-buffered; without the flush a process following
            // the output would see records late.
            std::fflush(stdout);
        }
    }

private:
    std::string _topic, _ns;
    void (*_print)(const std::string&, const Message&);
};

void printTf(const std::string&, const tf2_msgs::msg::dds_::TFMessage_& m)
{
    const auto& ts = m.transforms();
    // The two branches make a temporary Time_, copied from the first transform if there is one;
    // the const reference keeps it alive. An empty message prints "tf 0 0 0".
    const auto& stamp =
        ts.empty() ? builtin_interfaces::msg::dds_::Time_() : ts[0].header().stamp();
    std::printf("tf %d %u %zu\n", stamp.sec(), stamp.nanosec(), ts.size());
    if (g_brief) return;
    for (const msgs::TransformStamped_& t : ts) {
        const auto& v = t.transform().translation();
        const auto& q = t.transform().rotation();
        // 17 significant digits let a double be read back to exactly the same value.
        std::printf("t %s %s %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n",
                    t.header().frame_id().c_str(), t.child_frame_id().c_str(), v.x(), v.y(), v.z(),
                    q.x(), q.y(), q.z(), q.w());
    }
}

void printJointState(const std::string& ns, const sensor_msgs::msg::dds_::JointState_& m)
{
    std::printf("js %s %d %u %zu\n", ns.c_str(), m.header().stamp().sec(),
                m.header().stamp().nanosec(), m.name().size());
    // The header announced the number of names, so each name gets a line even when position is
    // shorter: with 3 names and 2 positions the third prints 0.
    for (std::size_t i = 0; i < m.name().size(); ++i)
        std::printf("j %s %.17g\n", m.name()[i].c_str(),
                    i < m.position().size() ? m.position()[i] : 0.0);
}

void printMarkers(const std::string& ns, const visualization_msgs::msg::dds_::MarkerArray_& m)
{
    for (const auto& marker : m.markers()) {
        std::printf("marker %s %d %u %s %d %zu\n", ns.c_str(), marker.header().stamp().sec(),
                    marker.header().stamp().nanosec(), marker.header().frame_id().c_str(),
                    marker.type(), marker.points().size());
        for (const auto& p : marker.points())
            std::printf("p %.17g %.17g %.17g\n", p.x(), p.y(), p.z());
    }
}

void printFrame(const std::string& ns, const sensor_msgs::msg::dds_::TimeReference_& m)
{
    std::printf("frame %s %d %u %s %d %s\n", ns.c_str(), m.header().stamp().sec(),
                m.header().stamp().nanosec(), m.header().frame_id().c_str(), m.time_ref().sec(),
                m.source().c_str());
}

void printMark(const std::string& ns, const std_msgs::msg::dds_::String_& m)
{
    // The text comes last because it may hold spaces: data "42 take 42" in /vorx prints "mark
    // /vorx 42 take 42".
    std::printf("mark %s %s\n", ns.c_str(), m.data().c_str());
}

// What must live as long as one reader. The topic and reader belong to the participant and are
// freed with its contained entities; only the listener is owned here.
struct Subscription
{
    Topic* topic = nullptr;
    DataReader* reader = nullptr;
    std::unique_ptr<DataReaderListener> listener;
};

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 600;
    int domain = 0;
    std::vector<std::string> namespaces;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--domain" && i + 1 < argc)
            domain = std::atoi(argv[++i]);
        else if (a == "--brief")
            g_brief = true;
        else
            namespaces.push_back(a);
    }
    signal(SIGTERM, onStop);
    signal(SIGINT, onStop);

    // UDP only: no shared-memory segments left behind, and what the test
    // checks is what travels between hosts.
    DomainParticipantQos pqos;
    // Left on, the built-in transports, shared memory among them, would stay in use beside the one
    // added below.
    pqos.transport().use_builtin_transports = false;
    pqos.transport().user_transports.push_back(
        std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>());
    DomainParticipant* participant =
        DomainParticipantFactory::get_instance()->create_participant(domain, pqos);
    if (!participant) {
        std::fprintf(stderr, "fastdds_reader: no participant\n");
        return 2;
    }
    Subscriber* subscriber = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
    std::vector<Subscription> subscriptions;

    // Creates everything for one topic and takes ownership of listener. A failure ends the process
    // with code 2, as a missing participant does.
    const auto add = [&](TypeSupport type, const std::string& name, DataReaderListener* listener,
                         int depth, bool transient_local) {
        type.register_type(participant);
        Subscription s;
        s.listener.reset(listener);
        // ROS 2 puts "rt" before its topic names on DDS, so "/tf" is "rt/tf" here; without it
        // nothing would match.
        s.topic = participant->create_topic("rt" + name, type.get_type_name(), TOPIC_QOS_DEFAULT);
        DataReaderQos qos = DATAREADER_QOS_DEFAULT;
        qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        // Transient local asks writers for samples sent before this reader joined; volatile gets
        // only what follows the match.
        qos.durability().kind =
            transient_local ? TRANSIENT_LOCAL_DURABILITY_QOS : VOLATILE_DURABILITY_QOS;
        qos.history().kind = KEEP_LAST_HISTORY_QOS;
        qos.history().depth = depth;
        // Callbacks may begin before this call returns. Moving the Subscription below is harmless
        // to them, as the listener stays at its heap address.
        s.reader = subscriber->create_datareader(s.topic, qos, listener);
        if (!s.topic || !s.reader) {
            std::fprintf(stderr, "fastdds_reader: cannot read %s\n", name.c_str());
            std::exit(2);
        }
        subscriptions.push_back(std::move(s));
    };
    // One reader serves all namespaces, since /tf is shared; printTf ignores the empty namespace.
    add(TypeSupport(new tf2_msgs::msg::dds_::TFMessage_PubSubType()), "/tf",
        new Reader<tf2_msgs::msg::dds_::TFMessage_>("/tf", "", printTf), 100, false);
    for (const std::string& ns : namespaces) {
        if (g_brief) {
            add(TypeSupport(new sensor_msgs::msg::dds_::TimeReference_PubSubType()), ns + "/frame",
                new Reader<sensor_msgs::msg::dds_::TimeReference_>(ns + "/frame", ns, printFrame),
                100, false);
            continue;
        }
        add(TypeSupport(new sensor_msgs::msg::dds_::JointState_PubSubType()), ns + "/joint_states",
            new Reader<sensor_msgs::msg::dds_::JointState_>(ns + "/joint_states", ns,
                                                            printJointState),
            100, false);
        add(TypeSupport(new visualization_msgs::msg::dds_::MarkerArray_PubSubType()),
            ns + "/skeleton",
            new Reader<visualization_msgs::msg::dds_::MarkerArray_>(ns + "/skeleton", ns,
                                                                    printMarkers),
            100, false);
        add(TypeSupport(new sensor_msgs::msg::dds_::TimeReference_PubSubType()), ns + "/frame",
            new Reader<sensor_msgs::msg::dds_::TimeReference_>(ns + "/frame", ns, printFrame), 100,
            false);
        // The only transient-local topic: a mark is sent once, and a reader that starts later
        // should still get it.
        add(TypeSupport(new std_msgs::msg::dds_::String_PubSubType()), ns + "/marks",
            new Reader<std_msgs::msg::dds_::String_>(ns + "/marks", ns, printMark), 100, true);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The short sleep bounds how long a stop signal or the deadline goes unnoticed, about 20 ms.
    while (!g_stop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Must come first: a participant that still has entities is not deleted. It also ends the
    // readers before subscriptions frees their listeners on return.
    participant->delete_contained_entities();
    DomainParticipantFactory::get_instance()->delete_participant(participant);
    return 0;
}
