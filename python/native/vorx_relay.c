/* The Python package's way in for a frame, in C: reads what the server has
 * sent, writes the whole units of it into the socket pair the library reads,
 * has the library handle them, and keeps the frames the library reports, so
 * that a frame costs the interpreter no callback and no parsing of bytes.
 *
 * The package makes every call holding its process-wide lock; nothing here
 * is shared between relays but read-only constants. Loaded with ctypes: no
 * Python header is needed to build it. */
#define _DEFAULT_SOURCE /* recvmsg's control messages, clock_gettime */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#define HEADER_SIZE 4
/* One read takes at most this much; a batch written into the pair at most
 * this much plus one unit, well inside the pair's buffer, so a write into an
 * emptied pair is never cut short. */
#define READ_SIZE (64 << 10)
#define MAX_UNIT (2 + 0xFFFF)
#define BUFFER_SIZE (2 * READ_SIZE + MAX_UNIT)
#define NO_TIMECODE 255

/* A frame as kept: its number, its value count, the timecode (hours
 * NO_TIMECODE when it has none), then the values. */
struct vorx_frame_head
{
    int32_t number;
    int32_t count;
    int32_t timecode[4];
};
#define MAX_RECORD (sizeof(struct vorx_frame_head) + 4u * 0xFFFFu)
/* The library is asked for the next unit only while this much is free, so
 * that any frame fits, up to 65,535 values; a few units more (at the end
 * of the stream) find room too. */
#define FRAMES_SOFT_LIMIT (1u << 20)
#define FRAMES_CAPACITY (FRAMES_SOFT_LIMIT + 5u * MAX_RECORD)

/* The part the package reads and writes through ctypes: its layout is
 * mirrored there, and vorx_relay_head_size() lets it check. */
struct vorx_frames
{
    uint32_t count; /* frames kept */
    uint32_t used;  /* bytes */
    uint32_t lost;  /* frames that found no room: never expected */
    uint32_t reserved;
};

struct vorx_relay
{
    int32_t server; /* the server's socket (the package owns it) */
    int32_t pair;   /* the end of the pair the package writes into */
    int32_t handle;
    int32_t stamped;      /* the kernel stamps what it receives */
    int32_t header_done;  /* the four-byte header has gone into the pair */
    int32_t server_ended; /* the server's end closed or failed */
    int32_t stop;         /* the library closed the connection */
    int32_t units;        /* whole units in the pair the library has not handled */
    uint32_t begin;       /* the first byte not yet written into the pair */
    uint32_t end;         /* the end of the bytes read */
    double stamp;         /* when the last bytes arrived, CLOCK_MONOTONIC seconds */
    int (*check)(int);    /* the library's vorx_client_check_for_event */
    struct vorx_frames* frames;
    unsigned char buffer[BUFFER_SIZE];
};

size_t vorx_relay_head_size(void)
{
    return offsetof(struct vorx_relay, buffer);
}

size_t vorx_frames_capacity(void)
{
    return FRAMES_CAPACITY;
}

/* A client's frames, FRAMES_CAPACITY bytes after the head. Pages are taken
 * as they are written: a client that streams little holds little. */
struct vorx_frames* vorx_frames_new(void)
{
    return calloc(1, sizeof(struct vorx_frames) + FRAMES_CAPACITY);
}

void vorx_frames_free(struct vorx_frames* frames)
{
    free(frames);
}

struct vorx_relay* vorx_relay_new(int server, int pair, int handle, int stamped, int (*check)(int),
                                  struct vorx_frames* frames)
{
    struct vorx_relay* r = calloc(1, sizeof *r);
    if (r == NULL) return NULL;
    r->server = server;
    r->pair = pair;
    r->handle = handle;
    r->stamped = stamped;
    r->check = check;
    r->frames = frames;
    return r;
}

void vorx_relay_free(struct vorx_relay* r)
{
    free(r);
}

/* The library's frame callback; user_data is the client's struct
 * vorx_frames, followed by FRAMES_CAPACITY bytes. */
void vorx_relay_frame(void* user_data, int number, int count, const float* values, int n_timecode,
                      const int* timecode)
{
    struct vorx_frames* frames = user_data;
    unsigned char* data = (unsigned char*)(frames + 1);
    if (count < 0 || (count > 0 && values == NULL)) count = 0;
    const size_t need = sizeof(struct vorx_frame_head) + 4u * (size_t)count;
    if (need > FRAMES_CAPACITY - frames->used) {
        frames->lost++;
        return;
    }
    struct vorx_frame_head head = {number, count, {NO_TIMECODE, 0, 0, 0}};
    if (n_timecode >= 4 && timecode != NULL) memcpy(head.timecode, timecode, sizeof head.timecode);
    memcpy(data + frames->used, &head, sizeof head);
    if (count > 0) memcpy(data + frames->used + sizeof head, values, 4u * (size_t)count);
    frames->used += (uint32_t)need;
    frames->count++;
}

static double seconds(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* The kernel's receive time (the wall clock) on the monotonic one, both
 * read now; the time of the call where the kernel gave none. */
static double stamp_of(struct msghdr* message)
{
    for (struct cmsghdr* c = CMSG_FIRSTHDR(message); c != NULL; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
            struct timespec t;
            memcpy(&t, CMSG_DATA(c), sizeof t);
            const double received = (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
            return received - seconds(CLOCK_REALTIME) + seconds(CLOCK_MONOTONIC);
        }
    }
    return seconds(CLOCK_MONOTONIC);
}

/* Bytes of whole units from begin on (all of them once the server has
 * ended: the library then reads the rest and the end); their count is
 * added to units. */
static uint32_t whole(struct vorx_relay* r)
{
    if (r->server_ended) {
        r->units += (int32_t)((r->end - r->begin) / 2 + 1);
        return r->end - r->begin;
    }
    const unsigned char* b = r->buffer;
    const uint32_t end = r->end;
    uint32_t at = r->begin;
    const uint32_t limit = at + READ_SIZE;
    if (!r->header_done) {
        if (end - at < HEADER_SIZE) return 0;
        at += HEADER_SIZE;
        r->units++;
        r->header_done = 1;
    }
    while (at < limit && end - at >= 2) {
        const uint32_t unit_end = at + 2 + ((uint32_t)b[at] << 8 | b[at + 1]);
        if (unit_end > end) break;
        at = unit_end;
        r->units++;
    }
    return at - r->begin;
}

/* Reads what the server has sent (at most READ_SIZE bytes); returns the
 * bytes of whole units ready for the pair. */
static uint32_t read_server(struct vorx_relay* r)
{
    uint32_t end = r->end;
    if (r->begin == end) {
        r->begin = r->end = end = 0;
    } else if (BUFFER_SIZE - end < READ_SIZE) {
        /* The rest, less than one unit, goes to the front. */
        const uint32_t n = end - r->begin;
        memmove(r->buffer, r->buffer + r->begin, n);
        r->begin = 0;
        r->end = end = n;
    }
    if (!r->server_ended) {
        struct iovec into = {r->buffer + end, READ_SIZE};
        union {
            struct cmsghdr align;
            unsigned char bytes[CMSG_SPACE(sizeof(struct timespec)) + 64];
        } control;
        struct msghdr message;
        memset(&message, 0, sizeof message);
        message.msg_iov = &into;
        message.msg_iovlen = 1;
        if (r->stamped) {
            message.msg_control = control.bytes;
            message.msg_controllen = sizeof control.bytes;
        }
        ssize_t n;
        do {
            n = recvmsg(r->server, &message, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            r->end = end + (uint32_t)n;
            r->stamp = r->stamped ? stamp_of(&message) : seconds(CLOCK_MONOTONIC);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            r->server_ended = 1;
        }
    }
    return whole(r);
}

/* Has the library handle the units in the pair while the frames kept have
 * room. Returns 1 when units are left for a call after the frames are
 * taken, else 0. */
int vorx_relay_check(struct vorx_relay* r)
{
    while (r->units > 0) {
        if (r->frames->used > FRAMES_SOFT_LIMIT) return 1;
        r->units--;
        if (!r->check(r->handle) || r->stop) {
            r->units = 0;
            break;
        }
    }
    if (r->server_ended && r->begin == r->end && !r->stop) {
        /* All the server sent is in the pair: the library reads the end
         * of its stream. */
        shutdown(r->pair, SHUT_WR);
        for (int i = 0; i < 4; i++) {
            if (!r->check(r->handle) || r->stop) break;
        }
    }
    return 0;
}

/* Reads, feeds the pair and has the library handle what is whole. Returns
 * as vorx_relay_check does, or -1 when the pair took part of a batch (the
 * connection can no longer be relayed). */
int vorx_relay_pump(struct vorx_relay* r)
{
    const uint32_t n = read_server(r);
    if (n > 0) {
        ssize_t sent;
        do {
            sent = send(r->pair, r->buffer + r->begin, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent > 0) r->begin += (uint32_t)sent;
        if (sent != (ssize_t)n) return -1;
    }
    return vorx_relay_check(r);
}
