/* A web camera in user space, for the tests: loaded with LD_PRELOAD, it answers the
 * Video4Linux2 calls of FFmpeg's video4linux2 input (and the kiosk's own mode query) for one
 * device path, as a USB camera's driver would, with pictures made beforehand from generated
 * media. No kernel module is needed (these machines can load none: no v4l2loopback, no vivid).
 *
 *   FAKE_WEBCAM_DEVICE        the device path it answers for (default /dev/video42)
 *   FAKE_WEBCAM_MODES         what the camera offers: "FOURCC SIZE RATES" separated by ';', e.g.
 *                             "MJPG 1920x1080 30,15;YUYV 640x480 30" (default "MJPG 640x480 30").
 *                             SIZE is WxH, or a range MINWxMINH-MAXWxMAXH/STEPWxSTEPH (stepwise;
 *                             a step of 1x1 is continuous); RATES are pictures a second, whole
 *                             or as a fraction (30000/1001), or "-": no frame intervals listed
 *                             (libcamera's V4L2 layer), the rate asked is taken as it is
 *   FAKE_WEBCAM_FRAMES        a folder with the pictures: mjpg-WxH-NNN.jpg (one file a
 *                             picture, served in name order, round and round) and
 *                             yuyv-WxH.raw (pictures one after another, W x H x 2 bytes each)
 *   FAKE_WEBCAM_SILENT_AFTER  after this many pictures of one opening the camera sends nothing
 *                             more (a frozen camera, a capture dongle that lost its signal): a
 *                             blocking read then never returns, a non-blocking one says EAGAIN
 *   FAKE_WEBCAM_UNPLUG_AFTER  after this many pictures of the first opening the camera is
 *                             unplugged: every call on an open descriptor fails with ENODEV, and
 *                             the device path is gone for FAKE_WEBCAM_REPLUG_MS (default 1000);
 *                             then it is back, at the same path when no descriptor of the old
 *                             device was still open at that moment, else (as the kernel gives a
 *                             new node while the old one is held) at FAKE_WEBCAM_REPLUG_AS
 *                             (default: the path with "-moved" after it)
 *   FAKE_WEBCAM_DARK_AFTER    after this many pictures of an opening, pictures come at
 *                             FAKE_WEBCAM_DARK_RATE a second (a UVC camera that lengthens its
 *                             exposure in dim light), while the driver still reports its rate
 *
 * Like a driver, it adjusts VIDIOC_S_FMT to the nearest size it offers (a range's size to its
 * step) and VIDIOC_S_PARM to the nearest rate the size lists. Pictures come at the rate the
 * reader set (VIDIOC_S_PARM), else the mode's first rate. Calls on any other file go to the C
 * library as they are.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define MAX_MODES 16
#define MAX_RATES 8
#define MAX_OPEN 4
#define BUFFERS 4
#define MAX_PICTURES 64

struct rate {
    uint32_t num, den; /* num/den pictures a second */
};

struct mode {
    uint32_t fourcc, width, height;
    /* a range of sizes: width and height are its largest, step 0 when discrete */
    uint32_t min_width, min_height, step_width, step_height;
    struct rate rates[MAX_RATES];
    int nrates; /* 0: not listed */
};

struct picture {
    unsigned char* data;
    size_t size;
};

struct buffer {
    unsigned char* mem;
    size_t length;
    int queued;      /* given to the camera, to be filled */
    uint64_t order;  /* when it was queued */
    uint32_t used;
};

struct opening {
    int fd;  /* -1: free */
    int nonblocking;
    int gone; /* the camera was unplugged while this was open */
    const struct mode* mode;
    uint32_t width, height;
    struct rate rate;
    struct buffer buffers[BUFFERS];
    int nbuffers;
    int streaming;
    uint64_t queued_count, sent;
    struct timespec next;
    struct picture pictures[MAX_PICTURES];
    int npictures;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct mode modes[MAX_MODES];
static int nmodes = 0;
static const char* device = "/dev/video42";
static long silent_after = -1;
static long unplug_after = -1, dark_after = -1;
static long replug_ms = 1000;
static struct rate dark_rate = {0, 1};
static char moved_device[512];
/* The unplugging: when, how many descriptors of the old device are still open, when the last
 * of them closed; whether the camera came back at another path (-1: not decided yet). */
static int unplugged = 0, gone_open = 0, moved = -1;
static struct timespec unplugged_at, last_gone_close;
static struct opening openings[MAX_OPEN];

static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_close)(int);
static int (*real_ioctl)(int, unsigned long, ...);
static void* (*real_mmap64)(void*, size_t, int, int, int, off64_t);
static void* (*real_mmap)(void*, size_t, int, int, int, off_t);
static int (*real_munmap)(void*, size_t);

static uint32_t fourcc_of(const char* s) { return v4l2_fourcc(s[0], s[1], s[2], s[3]); }

static struct rate parse_rate(const char* text) {
    struct rate r = {30, 1};
    if (sscanf(text, "%u/%u", &r.num, &r.den) == 2 && r.num && r.den) return r;
    double d = atof(text);
    if (d <= 0) return (struct rate){30, 1};
    if (d == (uint32_t)d) return (struct rate){(uint32_t)d, 1};
    return (struct rate){(uint32_t)(d * 1000 + 0.5), 1000};
}

static double per_second(struct rate r) { return r.den ? (double)r.num / r.den : 0; }

static void load(void) {
    real_open = dlsym(RTLD_NEXT, "open");
    real_open64 = dlsym(RTLD_NEXT, "open64");
    real_close = dlsym(RTLD_NEXT, "close");
    real_ioctl = dlsym(RTLD_NEXT, "ioctl");
    real_mmap64 = dlsym(RTLD_NEXT, "mmap64");
    real_mmap = dlsym(RTLD_NEXT, "mmap");
    real_munmap = dlsym(RTLD_NEXT, "munmap");
    if (getenv("FAKE_WEBCAM_DEVICE")) device = getenv("FAKE_WEBCAM_DEVICE");
    if (getenv("FAKE_WEBCAM_SILENT_AFTER")) silent_after = atol(getenv("FAKE_WEBCAM_SILENT_AFTER"));
    for (int i = 0; i < MAX_OPEN; ++i) openings[i].fd = -1;
    if (getenv("FAKE_WEBCAM_UNPLUG_AFTER")) unplug_after = atol(getenv("FAKE_WEBCAM_UNPLUG_AFTER"));
    if (getenv("FAKE_WEBCAM_REPLUG_MS")) replug_ms = atol(getenv("FAKE_WEBCAM_REPLUG_MS"));
    snprintf(moved_device, sizeof moved_device, "%s-moved", device);
    if (getenv("FAKE_WEBCAM_REPLUG_AS")) snprintf(moved_device, sizeof moved_device, "%s", getenv("FAKE_WEBCAM_REPLUG_AS"));
    if (getenv("FAKE_WEBCAM_DARK_AFTER")) dark_after = atol(getenv("FAKE_WEBCAM_DARK_AFTER"));
    if (getenv("FAKE_WEBCAM_DARK_RATE")) dark_rate = parse_rate(getenv("FAKE_WEBCAM_DARK_RATE"));
    const char* listed = getenv("FAKE_WEBCAM_MODES");
    char* text = strdup(listed ? listed : "MJPG 640x480 30");
    for (char* save = NULL, *part = strtok_r(text, ";", &save); part && nmodes < MAX_MODES;
         part = strtok_r(NULL, ";", &save)) {
        char fourcc[5] = {0}, size[64] = {0}, rates[128] = {0};
        struct mode m = {0};
        if (sscanf(part, " %4s %63s %127s", fourcc, size, rates) != 3) continue;
        if (sscanf(size, "%ux%u-%ux%u/%ux%u", &m.min_width, &m.min_height, &m.width, &m.height, &m.step_width,
                   &m.step_height) != 6) {
            if (sscanf(size, "%ux%u", &m.width, &m.height) != 2) continue;
            m.min_width = m.width, m.min_height = m.height, m.step_width = m.step_height = 0;
        }
        m.fourcc = fourcc_of(fourcc);
        if (strcmp(rates, "-") != 0)
            for (char* s2 = NULL, *r = strtok_r(rates, ",", &s2); r && m.nrates < MAX_RATES; r = strtok_r(NULL, ",", &s2))
                m.rates[m.nrates++] = parse_rate(r);
        modes[nmodes++] = m;
    }
    free(text);
}

static pthread_once_t once = PTHREAD_ONCE_INIT;
static void setup(void) { pthread_once(&once, load); }

static struct opening* find(int fd) {
    for (int i = 0; i < MAX_OPEN; ++i)
        if (openings[i].fd == fd && fd >= 0) return &openings[i];
    return NULL;
}

static int fail(int err) {
    errno = err;
    return -1;
}

static void free_pictures(struct opening* o) {
    for (int i = 0; i < o->npictures; ++i) free(o->pictures[i].data);
    o->npictures = 0;
}

static void free_buffers(struct opening* o) {
    for (int i = 0; i < o->nbuffers; ++i) real_munmap(o->buffers[i].mem, o->buffers[i].length);
    o->nbuffers = 0;
}

static int by_name(const struct dirent** a, const struct dirent** b) { return strcmp((*a)->d_name, (*b)->d_name); }

static unsigned char* read_all(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* data = n > 0 ? malloc((size_t)n) : NULL;
    if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = data ? (size_t)n : 0;
    return data;
}

/* The pictures of the opening's mode, from FAKE_WEBCAM_FRAMES. */
static void load_pictures(struct opening* o) {
    free_pictures(o);
    const char* folder = getenv("FAKE_WEBCAM_FRAMES");
    if (!folder) return;
    char name[1024];
    if (o->mode->fourcc == V4L2_PIX_FMT_YUYV) {
        snprintf(name, sizeof name, "%s/yuyv-%ux%u.raw", folder, o->mode->width, o->mode->height);
        size_t size = 0;
        unsigned char* all = read_all(name, &size);
        size_t one = (size_t)o->mode->width * o->mode->height * 2;
        for (size_t at = 0; all && at + one <= size && o->npictures < MAX_PICTURES; at += one) {
            o->pictures[o->npictures].data = malloc(one);
            memcpy(o->pictures[o->npictures].data, all + at, one);
            o->pictures[o->npictures++].size = one;
        }
        free(all);
        return;
    }
    char prefix[64];
    snprintf(prefix, sizeof prefix, "mjpg-%ux%u-", o->mode->width, o->mode->height);
    struct dirent** list = NULL;
    int n = scandir(folder, &list, NULL, by_name);
    for (int i = 0; i < n; ++i) {
        if (strncmp(list[i]->d_name, prefix, strlen(prefix)) == 0 && o->npictures < MAX_PICTURES) {
            snprintf(name, sizeof name, "%s/%s", folder, list[i]->d_name);
            o->pictures[o->npictures].data = read_all(name, &o->pictures[o->npictures].size);
            if (o->pictures[o->npictures].data) ++o->npictures;
        }
        free(list[i]);
    }
    free(list);
}

/* The mode of `fourcc` nearest to the size asked (a driver gives the nearest size it has), and
 * that size: a range's is the asked one clamped to it and rounded to its step. */
static const struct mode* mode_for(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t* w, uint32_t* h) {
    const struct mode* best = NULL;
    long best_distance = 0;
    for (int i = 0; i < nmodes; ++i) {
        const struct mode* m = &modes[i];
        if (m->fourcc != fourcc) continue;
        uint32_t mw = m->width, mh = m->height;
        if (m->step_width) {
            mw = width < m->min_width ? m->min_width : width > m->width ? m->width : width;
            mh = height < m->min_height ? m->min_height : height > m->height ? m->height : height;
            mw = m->min_width + (mw - m->min_width + m->step_width / 2) / m->step_width * m->step_width;
            mh = m->min_height + (mh - m->min_height + m->step_height / 2) / m->step_height * m->step_height;
            if (mw > m->width) mw -= m->step_width;
            if (mh > m->height) mh -= m->step_height;
        }
        long distance = labs((long)mw - (long)width) + labs((long)mh - (long)height);
        if (!best || distance < best_distance) {
            best = m, best_distance = distance;
            *w = mw, *h = mh;
        }
    }
    return best;
}

static void fill_pix(const struct mode* m, uint32_t width, uint32_t height, struct v4l2_pix_format* pix) {
    memset(pix, 0, sizeof *pix);
    pix->width = width;
    pix->height = height;
    pix->pixelformat = m->fourcc;
    pix->field = V4L2_FIELD_NONE;
    pix->bytesperline = m->fourcc == V4L2_PIX_FMT_YUYV ? width * 2 : 0;
    pix->sizeimage = width * height * 2;
    pix->colorspace = m->fourcc == V4L2_PIX_FMT_MJPEG ? V4L2_COLORSPACE_JPEG : V4L2_COLORSPACE_SRGB;
}

static struct rate first_rate(const struct mode* m) { return m->nrates ? m->rates[0] : (struct rate){30, 1}; }

static void set_mode(struct opening* o, const struct mode* m, uint32_t width, uint32_t height) {
    o->mode = m;
    o->width = width;
    o->height = height;
    o->rate = first_rate(m);
}

static void add_interval(struct timespec* t, struct rate rate) {
    if (!rate.num) rate = (struct rate){30, 1};
    t->tv_nsec += (long)(1000000000.0 * rate.den / rate.num);
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        ++t->tv_sec;
    }
}

static long ms_since(const struct timespec* then, const struct timespec* now) {
    return (now->tv_sec - then->tv_sec) * 1000 + (now->tv_nsec - then->tv_nsec) / 1000000;
}

static int before(const struct timespec* a, const struct timespec* b) {
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

/* Gives the next picture in the oldest queued buffer, when it is due. */
static int dequeue(struct opening* o, struct v4l2_buffer* b) {
    if (!o->streaming) return fail(EINVAL);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (o->gone) return fail(ENODEV);
        if (unplug_after >= 0 && !unplugged && (long)o->sent >= unplug_after) {
            unplugged = 1;
            unplugged_at = now;
            gone_open = 0;
            for (int i = 0; i < MAX_OPEN; ++i)
                if (openings[i].fd >= 0) openings[i].gone = 1, ++gone_open;
            return fail(ENODEV);
        }
        int silent = silent_after >= 0 && (long)o->sent >= silent_after;
        int oldest = -1;
        for (int i = 0; i < o->nbuffers; ++i)
            if (o->buffers[i].queued && (oldest < 0 || o->buffers[i].order < o->buffers[oldest].order)) oldest = i;
        if (!silent && oldest >= 0 && !before(&now, &o->next) && o->npictures > 0) {
            struct buffer* buf = &o->buffers[oldest];
            const struct picture* p = &o->pictures[o->sent % (uint64_t)o->npictures];
            size_t n = p->size < buf->length ? p->size : buf->length;
            memcpy(buf->mem, p->data, n);
            buf->queued = 0;
            memset(b, 0, sizeof *b);
            b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b->memory = V4L2_MEMORY_MMAP;
            b->index = (uint32_t)oldest;
            b->bytesused = (uint32_t)n;
            b->length = (uint32_t)buf->length;
            b->m.offset = (uint32_t)oldest * 4096u * 1024u;
            b->field = V4L2_FIELD_NONE;
            b->sequence = (uint32_t)o->sent;
            b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
            b->timestamp.tv_sec = now.tv_sec;
            b->timestamp.tv_usec = now.tv_nsec / 1000;
            ++o->sent;
            add_interval(&o->next, dark_after >= 0 && (long)o->sent > dark_after ? dark_rate : o->rate);
            if (before(&o->next, &now)) o->next = now;  /* late: no burst */
            return 0;
        }
        if (o->nonblocking) return fail(EAGAIN);
        pthread_mutex_unlock(&lock);
        struct timespec pause = {0, 2000000};  /* a blocking read waits, for ever when silent */
        nanosleep(&pause, NULL);
        pthread_mutex_lock(&lock);
        o = find(o->fd);
        if (!o) return fail(EBADF);
    }
}

static int fake_ioctl(struct opening* o, unsigned long request, void* arg) {
    if (o->gone) return fail(ENODEV);
    switch (request) {
        case VIDIOC_QUERYCAP: {
            struct v4l2_capability* c = arg;
            memset(c, 0, sizeof *c);
            strcpy((char*)c->driver, "uvcvideo");
            strcpy((char*)c->card, "Fake Webcam");
            strcpy((char*)c->bus_info, "usb-0000:00:14.0-1");
            c->version = 0x060100;
            c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
            c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            return 0;
        }
        case VIDIOC_G_INPUT:
            *(int*)arg = 0;
            return 0;
        case VIDIOC_S_INPUT:
            return *(int*)arg == 0 ? 0 : fail(EINVAL);
        case VIDIOC_ENUMINPUT: {
            struct v4l2_input* in = arg;
            if (in->index != 0) return fail(EINVAL);
            memset(in, 0, sizeof *in);
            strcpy((char*)in->name, "Camera 1");
            in->type = V4L2_INPUT_TYPE_CAMERA;
            return 0;
        }
        case VIDIOC_G_STD:
        case VIDIOC_ENUMSTD:
        case VIDIOC_S_STD:
            return fail(ENODATA);
        case VIDIOC_ENUM_FMT: {
            struct v4l2_fmtdesc* d = arg;
            uint32_t seen[MAX_MODES];
            int distinct = 0;
            for (int i = 0; i < nmodes; ++i) {
                int known = 0;
                for (int k = 0; k < distinct; ++k) known |= seen[k] == modes[i].fourcc;
                if (!known) seen[distinct++] = modes[i].fourcc;
            }
            if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= (uint32_t)distinct) return fail(EINVAL);
            uint32_t f = seen[d->index], index = d->index;
            memset(d, 0, sizeof *d);
            d->index = index;
            d->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            d->pixelformat = f;
            d->flags = f == V4L2_PIX_FMT_YUYV ? 0 : V4L2_FMT_FLAG_COMPRESSED;
            snprintf((char*)d->description, sizeof d->description, "%s",
                     f == V4L2_PIX_FMT_YUYV ? "YUYV 4:2:2" : f == V4L2_PIX_FMT_MJPEG ? "Motion-JPEG" : "H.264");
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            struct v4l2_frmsizeenum* e = arg;
            uint32_t n = 0;
            for (int i = 0; i < nmodes; ++i) {
                const struct mode* m = &modes[i];
                if (m->fourcc != e->pixel_format) continue;
                if (n++ != e->index) continue;
                if (m->step_width) {  /* a range is the format's only entry */
                    if (e->index != 0) return fail(EINVAL);
                    e->type = m->step_width == 1 && m->step_height == 1 ? V4L2_FRMSIZE_TYPE_CONTINUOUS
                                                                         : V4L2_FRMSIZE_TYPE_STEPWISE;
                    e->stepwise.min_width = m->min_width;
                    e->stepwise.max_width = m->width;
                    e->stepwise.step_width = m->step_width;
                    e->stepwise.min_height = m->min_height;
                    e->stepwise.max_height = m->height;
                    e->stepwise.step_height = m->step_height;
                    return 0;
                }
                e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                e->discrete.width = m->width;
                e->discrete.height = m->height;
                return 0;
            }
            return fail(EINVAL);
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            struct v4l2_frmivalenum* e = arg;
            uint32_t w = 0, h = 0;
            const struct mode* m = mode_for(e->pixel_format, e->width, e->height, &w, &h);
            if (!m || w != e->width || h != e->height) return fail(EINVAL);
            if (e->index >= (uint32_t)m->nrates) return fail(EINVAL);  /* none listed: EINVAL at once */
            e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            e->discrete.numerator = m->rates[e->index].den;
            e->discrete.denominator = m->rates[e->index].num;
            return 0;
        }
        case VIDIOC_G_FMT: {
            struct v4l2_format* f = arg;
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || nmodes == 0) return fail(EINVAL);
            if (!o->mode) set_mode(o, &modes[0], modes[0].width, modes[0].height);
            fill_pix(o->mode, o->width, o->height, &f->fmt.pix);
            return 0;
        }
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT: {
            struct v4l2_format* f = arg;
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || nmodes == 0) return fail(EINVAL);
            uint32_t w = modes[0].width, h = modes[0].height;
            const struct mode* m = mode_for(f->fmt.pix.pixelformat, f->fmt.pix.width, f->fmt.pix.height, &w, &h);
            if (!m) m = &modes[0], w = m->width, h = m->height;  /* an unknown format: the driver keeps one it has */
            fill_pix(m, w, h, &f->fmt.pix);
            if (request == VIDIOC_S_FMT) set_mode(o, m, w, h);
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            struct v4l2_streamparm* p = arg;
            if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
            if (!o->mode) set_mode(o, &modes[0], modes[0].width, modes[0].height);
            const struct v4l2_fract asked = p->parm.capture.timeperframe;
            if (request == VIDIOC_S_PARM && asked.numerator && asked.denominator) {
                struct rate want = {asked.denominator, asked.numerator};
                if (!o->mode->nrates) {
                    o->rate = want;  /* no list: what is asked */
                } else {
                    struct rate got = o->mode->rates[0];
                    for (int i = 0; i < o->mode->nrates; ++i)  /* the nearest rate the mode has */
                        if (fabs(per_second(o->mode->rates[i]) - per_second(want)) <
                            fabs(per_second(got) - per_second(want)))
                            got = o->mode->rates[i];
                    o->rate = got;
                }
            }
            memset(&p->parm, 0, sizeof p->parm);
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe.numerator = o->rate.den;
            p->parm.capture.timeperframe.denominator = o->rate.num;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            struct v4l2_requestbuffers* r = arg;
            if (r->memory != V4L2_MEMORY_MMAP || !o->mode) return fail(EINVAL);
            free_buffers(o);
            if (r->count == 0) return 0;
            load_pictures(o);
            size_t largest = (size_t)o->width * o->height * 2;
            for (int i = 0; i < o->npictures; ++i)
                if (o->pictures[i].size > largest) largest = o->pictures[i].size;
            o->nbuffers = r->count < BUFFERS ? (int)r->count : BUFFERS;
            for (int i = 0; i < o->nbuffers; ++i) {
                o->buffers[i].length = (largest + 4095) & ~(size_t)4095;
                o->buffers[i].mem =
                    real_mmap(NULL, o->buffers[i].length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                o->buffers[i].queued = 0;
            }
            r->count = (uint32_t)o->nbuffers;
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            struct v4l2_buffer* b = arg;
            if (b->index >= (uint32_t)o->nbuffers) return fail(EINVAL);
            b->length = (uint32_t)o->buffers[b->index].length;
            b->m.offset = b->index * 4096u * 1024u;
            b->flags = V4L2_BUF_FLAG_MAPPED;
            return 0;
        }
        case VIDIOC_QBUF: {
            struct v4l2_buffer* b = arg;
            if (b->index >= (uint32_t)o->nbuffers) return fail(EINVAL);
            o->buffers[b->index].queued = 1;
            o->buffers[b->index].order = o->queued_count++;
            return 0;
        }
        case VIDIOC_DQBUF:
            return dequeue(o, arg);
        case VIDIOC_STREAMON:
            o->streaming = 1;
            o->sent = 0;
            clock_gettime(CLOCK_MONOTONIC, &o->next);
            return 0;
        case VIDIOC_STREAMOFF:
            o->streaming = 0;
            for (int i = 0; i < o->nbuffers; ++i) o->buffers[i].queued = 0;
            return 0;
        default:
            return fail(ENOTTY);
    }
}

static int fake_open(const char* path, int flags) {
    pthread_mutex_lock(&lock);
    if (unplugged) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (ms_since(&unplugged_at, &now) < replug_ms) {
            pthread_mutex_unlock(&lock);
            return fail(ENOENT);
        }
        if (moved < 0)  /* back at the replug moment: under a new node if the old one was held */
            moved = gone_open > 0 || ms_since(&unplugged_at, &last_gone_close) >= replug_ms;
        if (moved != (strcmp(path, moved_device) == 0)) {
            pthread_mutex_unlock(&lock);
            return fail(ENOENT);
        }
    }
    for (int i = 0; i < MAX_OPEN; ++i) {
        if (openings[i].fd >= 0) continue;
        int fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) break;
        memset(&openings[i], 0, sizeof openings[i]);
        openings[i].fd = fd;
        openings[i].nonblocking = (flags & O_NONBLOCK) != 0;
        pthread_mutex_unlock(&lock);
        return fd;
    }
    pthread_mutex_unlock(&lock);
    (void)path;
    return fail(EBUSY);
}

static int is_device(const char* path) {
    return path && (strcmp(path, device) == 0 || (unplug_after >= 0 && strcmp(path, moved_device) == 0));
}

int open(const char* path, int flags, ...) {
    setup();
    if (is_device(path)) return fake_open(path, flags);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    setup();
    if (is_device(path)) return fake_open(path, flags);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return real_open64(path, flags, mode);
}

int close(int fd) {
    setup();
    pthread_mutex_lock(&lock);
    struct opening* o = find(fd);
    if (o) {
        if (o->gone && --gone_open == 0) clock_gettime(CLOCK_MONOTONIC, &last_gone_close);
        free_buffers(o);
        free_pictures(o);
        o->fd = -1;
    }
    pthread_mutex_unlock(&lock);
    return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    setup();
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    pthread_mutex_lock(&lock);
    struct opening* o = find(fd);
    if (!o) {
        pthread_mutex_unlock(&lock);
        return real_ioctl(fd, request, arg);
    }
    int result = fake_ioctl(o, request, arg);
    int saved = errno;
    pthread_mutex_unlock(&lock);
    errno = saved;
    return result;
}

static void* fake_mmap(size_t length, int fd, off64_t offset, int* handled) {
    pthread_mutex_lock(&lock);
    struct opening* o = find(fd);
    void* at = MAP_FAILED;
    *handled = o != NULL;
    if (o) {
        uint32_t index = (uint32_t)(offset / (4096 * 1024));
        if (index < (uint32_t)o->nbuffers && length <= o->buffers[index].length)
            at = o->buffers[index].mem;
        else
            errno = EINVAL;
    }
    pthread_mutex_unlock(&lock);
    return at;
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) {
    setup();
    int handled = 0;
    void* at = fake_mmap(length, fd, offset, &handled);
    return handled ? at : real_mmap64(addr, length, prot, flags, fd, offset);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    setup();
    int handled = 0;
    void* at = fd >= 0 ? fake_mmap(length, fd, offset, &handled) : MAP_FAILED;
    return handled ? at : real_mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    setup();
    pthread_mutex_lock(&lock);
    for (int i = 0; i < MAX_OPEN; ++i) {
        for (int k = 0; openings[i].fd >= 0 && k < openings[i].nbuffers; ++k) {
            if (openings[i].buffers[k].mem == addr) {  /* the camera's own buffer: kept until close */
                pthread_mutex_unlock(&lock);
                return 0;
            }
        }
    }
    pthread_mutex_unlock(&lock);
    return real_munmap(addr, length);
}
