/* An ALSA PCM for tests: offers exactly one format, channel count and rate, and paces itself on the
 * monotonic clock with a timer that fires once a period, so reads and writes behave as they do with
 * hardware. For capture it produces a sine of a chosen frequency and amplitude; for playback it
 * appends what it is given to a file.
 *
 * Arguments: rate, channels, format (an ALSA format name), freq, amp, lead (only channel 0 carries
 * the signal, times the channel count), blip (the very first sample has this value, all others 0),
 * out (playback: the file to append the raw frames to), gone (a path: while a file is there the device
 * is gone, as a card that was unplugged or a sound server that stopped: it cannot be opened, and a
 * running stream fails with an input/output error), open_delay (seconds each open takes, as a slow
 * sound server's handshake does). */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    unsigned rate, channels;
    snd_pcm_format_t format;
    double freq, amp, blip, open_delay;
    int lead;
    int timer;
    FILE* out;
    char* gone;
    struct timespec start;
    uint64_t produced; /* frames handed out */
    snd_pcm_uframes_t hw_ptr;
} gen_t;

static double now_seconds(const struct timespec* since) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)(t.tv_sec - since->tv_sec) + (double)(t.tv_nsec - since->tv_nsec) * 1e-9;
}

static int gen_start(snd_pcm_ioplug_t* io) {
    gen_t* g = io->private_data;
    clock_gettime(CLOCK_MONOTONIC, &g->start);
    g->produced = 0;
    g->hw_ptr = 0;
    double period = (double)io->period_size / g->rate;
    struct itimerspec spec;
    spec.it_interval.tv_sec = (time_t)period;
    spec.it_interval.tv_nsec = (long)((period - (double)(time_t)period) * 1e9);
    spec.it_value = spec.it_interval;
    timerfd_settime(g->timer, 0, &spec, NULL);
    return 0;
}

static int gen_stop(snd_pcm_ioplug_t* io) {
    gen_t* g = io->private_data;
    struct itimerspec off;
    memset(&off, 0, sizeof off);
    timerfd_settime(g->timer, 0, &off, NULL);
    return 0;
}

static int is_gone(const gen_t* g) { return g->gone && access(g->gone, F_OK) == 0; }

/* The position moves with real time; it never runs more than a buffer ahead of what was read. */
static snd_pcm_sframes_t gen_pointer(snd_pcm_ioplug_t* io) {
    gen_t* g = io->private_data;
    if (is_gone(g)) return -EIO;
    uint64_t due = (uint64_t)(now_seconds(&g->start) * g->rate);
    uint64_t appl = g->produced;
    if (due > appl + io->buffer_size) due = appl + io->buffer_size;
    /* Playback: the device never plays more than it was given. */
    if (io->stream == SND_PCM_STREAM_PLAYBACK && due > (uint64_t)io->appl_ptr) due = (uint64_t)io->appl_ptr;
    if (due > appl) {
        g->hw_ptr = (g->hw_ptr + (snd_pcm_uframes_t)(due - appl)) % io->buffer_size;
        g->produced = due;
    }
    return (snd_pcm_sframes_t)g->hw_ptr;
}

static double sample_at(gen_t* g, uint64_t frame, unsigned channel) {
    double v;
    if (g->blip != 0.0) {
        v = frame == 0 ? g->blip : 0.0;
    } else {
        v = g->amp * sin(2.0 * M_PI * g->freq * (double)frame / g->rate);
    }
    if (g->lead) v = channel == 0 ? v * g->channels : 0.0;
    return v;
}

static snd_pcm_sframes_t gen_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    gen_t* g = io->private_data;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        const snd_pcm_channel_area_t* a = &areas[0];
        const size_t frame_bytes = (size_t)(a->step / 8);
        const char* base = (const char*)a->addr + (a->first + a->step * offset) / 8;
        if (g->out) fwrite(base, frame_bytes, size, g->out);
        return (snd_pcm_sframes_t)size;
    }
    /* The frames the reader takes now are numbered by the reader's own position. */
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        uint64_t frame = (uint64_t)io->appl_ptr + i;
        for (unsigned c = 0; c < g->channels; ++c) {
            const snd_pcm_channel_area_t* a = &areas[c];
            char* base = (char*)a->addr + (a->first + a->step * (offset + i)) / 8;
            double v = sample_at(g, frame, c);
            switch (g->format) {
                case SND_PCM_FORMAT_S16_LE: { int16_t s = (int16_t)lrint(v * 32767.0); memcpy(base, &s, 2); break; }
                case SND_PCM_FORMAT_S32_LE: { int32_t s = (int32_t)lrint(v * 2147483647.0); memcpy(base, &s, 4); break; }
                case SND_PCM_FORMAT_U8: { uint8_t s = (uint8_t)lrint(v * 127.0 + 128.0); memcpy(base, &s, 1); break; }
                case SND_PCM_FORMAT_FLOAT64_LE: { memcpy(base, &v, 8); break; }
                default: { float s = (float)v; memcpy(base, &s, 4); break; }
            }
        }
    }
    return (snd_pcm_sframes_t)size;
}

static int gen_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    gen_t* g = io->private_data;
    (void)nfds;
    uint64_t expirations;
    if (is_gone(g)) return -EIO;
    if (pfd[0].revents & POLLIN) {
        if (read(g->timer, &expirations, sizeof expirations) < 0) { /* nothing to clear */ }
        *revents = POLLIN;
    } else {
        *revents = 0;
    }
    return 0;
}

static int gen_close(snd_pcm_ioplug_t* io) {
    gen_t* g = io->private_data;
    if (g->out) fclose(g->out);
    close(g->timer);
    free(g->gone);
    free(g);
    return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = gen_start,
    .stop = gen_stop,
    .pointer = gen_pointer,
    .transfer = gen_transfer,
    .poll_revents = gen_poll_revents,
    .close = gen_close,
};

SND_PCM_PLUGIN_DEFINE_FUNC(virelstest) {
    snd_config_iterator_t i, next;
    gen_t* g = calloc(1, sizeof *g);
    if (!g) return -ENOMEM;
    g->rate = 48000;
    g->channels = 2;
    g->format = SND_PCM_FORMAT_FLOAT_LE;
    g->freq = 1000.0;
    g->amp = 0.5;
    (void)root;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        long lv;
        double dv;
        const char* sv;
        if (!strcmp(id, "rate") && snd_config_get_integer(n, &lv) == 0) { g->rate = (unsigned)lv; continue; }
        if (!strcmp(id, "channels") && snd_config_get_integer(n, &lv) == 0) { g->channels = (unsigned)lv; continue; }
        if (!strcmp(id, "lead") && snd_config_get_integer(n, &lv) == 0) { g->lead = (int)lv; continue; }
        if (!strcmp(id, "format") && snd_config_get_string(n, &sv) == 0) { g->format = snd_pcm_format_value(sv); continue; }
        if (!strcmp(id, "freq") && snd_config_get_ireal(n, &dv) == 0) { g->freq = dv; continue; }
        if (!strcmp(id, "amp") && snd_config_get_ireal(n, &dv) == 0) { g->amp = dv; continue; }
        if (!strcmp(id, "blip") && snd_config_get_ireal(n, &dv) == 0) { g->blip = dv; continue; }
        if (!strcmp(id, "open_delay") && snd_config_get_ireal(n, &dv) == 0) { g->open_delay = dv; continue; }
        if (!strcmp(id, "out") && snd_config_get_string(n, &sv) == 0) {
            if (g->out) fclose(g->out);
            g->out = fopen(sv, "ab");
            continue;
        }
        if (!strcmp(id, "gone") && snd_config_get_string(n, &sv) == 0) {
            free(g->gone);
            g->gone = strdup(sv);
            continue;
        }
        SNDERR("Unknown field %s", id);
        if (g->out) fclose(g->out);
        free(g->gone);
        free(g);
        return -EINVAL;
    }
    if ((stream == SND_PCM_STREAM_PLAYBACK && !g->out) || is_gone(g)) {
        const int err = is_gone(g) ? -ENODEV : -EINVAL;
        if (g->out) fclose(g->out);
        free(g->gone);
        free(g);
        return err;
    }
    if (g->open_delay > 0.0) {
        struct timespec wait = {(time_t)g->open_delay, (long)((g->open_delay - (double)(time_t)g->open_delay) * 1e9)};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
    g->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    g->io.version = SND_PCM_IOPLUG_VERSION;
    g->io.name = "virels test device";
    g->io.callback = &callbacks;
    g->io.private_data = g;
    g->io.poll_fd = g->timer;
    g->io.poll_events = POLLIN;
    g->io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&g->io, name, stream, mode);
    if (err < 0) {
        close(g->timer);
        if (g->out) fclose(g->out);
        free(g->gone);
        free(g);
        return err;
    }
    unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    unsigned int formats[] = {(unsigned int)g->format};
    snd_pcm_ioplug_set_param_list(&g->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    snd_pcm_ioplug_set_param_list(&g->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
    snd_pcm_ioplug_set_param_minmax(&g->io, SND_PCM_IOPLUG_HW_CHANNELS, g->channels, g->channels);
    snd_pcm_ioplug_set_param_minmax(&g->io, SND_PCM_IOPLUG_HW_RATE, g->rate, g->rate);
    snd_pcm_ioplug_set_param_minmax(&g->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
    snd_pcm_ioplug_set_param_minmax(&g->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    *pcmp = g->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(virelstest);
