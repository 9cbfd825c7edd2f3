// media_tags: the readers of the audio files and photos that are not box-structured: MP3 with
// its ID3 tags, FLAC, Ogg Vorbis and Opus, WAV, JPEG with its EXIF thumbnail, PNG. Leans on
// media_read for the bounded access to the file and the text fields.
#ifndef TOVLS_MEDIA_TAGS_H
#define TOVLS_MEDIA_TAGS_H

#include "media_read.h"

// 1 when the file's first bytes p[0, n) look like that kind of file.
int looks_mp3(const unsigned char* p, size_t n);
int looks_flac(const unsigned char* p, size_t n);
int looks_ogg(const unsigned char* p, size_t n);
int looks_wav(const unsigned char* p, size_t n);
int looks_jpeg(const unsigned char* p, size_t n);
int looks_png(const unsigned char* p, size_t n);
// Fill what the file's headers tell into *out (already initialised).
void read_mp3(probe_src* s, media_info* out);   // ID3v2, the first frame, Xing/Info/VBRI, ID3v1
void read_flac(probe_src* s, media_info* out);  // STREAMINFO, VORBIS_COMMENT, PICTURE
void read_ogg(probe_src* s, media_info* out);   // the first two packets, the last page's granule
void read_wav(probe_src* s, media_info* out);   // fmt, data, LIST INFO
void read_jpeg(probe_src* s, media_info* out);  // the frame's size, the EXIF thumbnail
void read_png(probe_src* s, media_info* out);   // IHDR's size

#endif  // TOVLS_MEDIA_TAGS_H
