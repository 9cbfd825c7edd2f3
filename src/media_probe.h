// media_probe: what a media file's own headers say of it, read through bounded reads of its
// bytes: duration, pixels, rates, tags and an embedded picture.
#ifndef TOVLS_MEDIA_PROBE_H
#define TOVLS_MEDIA_PROBE_H

#include <cstddef>

struct media_picture {
    long long at, len;  // a byte range of the file; len 0: none
    const char* type;   // "image/jpeg" or "image/png"
};

struct media_info {
    long long duration_ms;  // -1 unknown
    int width, height;      // 0 unknown: the video track's, or a photo's pixels
    long long bitrate;      // bits per second, 0 unknown
    int sample_rate, channels, track;  // 0 unknown
    char title[256], artist[256], album[256], genre[128], date[32];  // UTF-8, "" unknown
    media_picture picture;  // cover art, an embedded picture or a JPEG's EXIF thumbnail
    int mp3_layer3;         // 1: MPEG-1 Layer III audio
};

#endif  // TOVLS_MEDIA_PROBE_H
