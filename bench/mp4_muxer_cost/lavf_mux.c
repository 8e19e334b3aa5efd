/* Muxes N synthetic H.264 samples into a fast-start MP4 file with libavformat: the other way to
 * write MP4, built only to measure what linking and starting it costs (see run). */
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <stdlib.h>
#include <string.h>

/* The avcC record of x264's Baseline SPS and PPS for 96x64. */
static const uint8_t kRecord[] =
    "\x01\x42\xc0\x0a\xff\xe1\x00\x17\x67\x42\xc0\x0a\xd9\x06\x26\xc0\x44\x00\x00\x03\x00\x04\x00"
    "\x00\x03\x00\xf0\x3c\x48\x99\x20\x01\x00\x05\x68\xcb\x83\xcb\x20";

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int samples = atoi(argv[2]);
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* out = NULL;
  if (avformat_alloc_output_context2(&out, NULL, "mp4", argv[1]) < 0) return 1;
  AVStream* st = avformat_new_stream(out, NULL);
  st->time_base = (AVRational){1, 15360};
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  st->codecpar->width = 96;
  st->codecpar->height = 64;
  st->codecpar->extradata = av_mallocz((sizeof kRecord - 1) + AV_INPUT_BUFFER_PADDING_SIZE);
  memcpy(st->codecpar->extradata, kRecord, (sizeof kRecord - 1));
  st->codecpar->extradata_size = (sizeof kRecord - 1);
  if (avio_open(&out->pb, argv[1], AVIO_FLAG_READ_WRITE) < 0) return 1;
  AVDictionary* options = NULL;
  av_dict_set(&options, "movflags", "faststart", 0);
  if (avformat_write_header(out, &options) < 0) return 1;
  uint8_t data[104] = {0, 0, 0, 100, 0x65};
  for (int i = 0; i < samples; ++i) {
    AVPacket* p = av_packet_alloc();
    av_new_packet(p, sizeof data);
    memcpy(p->data, data, sizeof data);
    p->pts = p->dts = (int64_t)i * 512;
    p->duration = 512;
    p->flags = i % 30 == 0 ? AV_PKT_FLAG_KEY : 0;
    if (av_interleaved_write_frame(out, p) < 0) return 1;
    av_packet_free(&p);
  }
  if (av_write_trailer(out) < 0) return 1;
  avio_closep(&out->pb);
  avformat_free_context(out);
  return 0;
}
