/*
 * Reads a local video's header to report its size, orientation, length and decoding cost, then
 * decodes one frame and scales it to packed RGB. Both public functions open the file through the
 * same helper, and an Input holds the demuxer's context together with the deadline that interrupts
 * its reads. The probe comes first: its result is passed back for the still, which is refused when
 * the stream or the decoded frame no longer has the probed size. Failures come back as an empty
 * optional.
 */
#include "services/video_still.hpp"

#include "platform/path_text.hpp"
#include "services/picture_orientation.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>

namespace ombrix::services::image {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The containers guests may send (those whose length the upload measures).
constexpr const char* kFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm";
// Checked separately from the containers, because an accepted container can carry a codec outside
// this list.
constexpr AVCodecID kCodecs[] = {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC,  AV_CODEC_ID_VP8,   AV_CODEC_ID_VP9,
                                 AV_CODEC_ID_AV1,  AV_CODEC_ID_MPEG4, AV_CODEC_ID_MJPEG, AV_CODEC_ID_PRORES};
// A decoder holds its reference frames (at most 16 in H.264 and HEVC) and a
// few in flight; counted generously, in 4:2:0 bytes, with the demuxer's and
// the scaler's buffers beside.
constexpr std::size_t kFramesHeld = 20;
constexpr std::size_t kFixedBytes = std::size_t{16} << 20;
constexpr int kMaxPackets = 600;  // read while looking for the frame
constexpr double kStillAt = 1.0;  // seconds in

// The callback keeps this object's address, so an Input must stay where it is while its context is
// open. Functions declare it before the decoder, which is therefore destroyed first.
struct Input {
  AVFormatContext* ctx = nullptr;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  ~Input() { avformat_close_input(&ctx); }
};

// libavformat polls this during blocking reads and gives up on a non-zero answer. With the default
// deadline, time_point::max(), it does not interrupt.
int past_deadline(void* opaque) {
  return SteadyClock::now() > static_cast<const Input*>(opaque)->deadline ? 1 : 0;
}

// Opens the file (header only) and finds its video stream; -1 when there is none.
int open_video(Input& in, const std::filesystem::path& file) {
  // This setting holds for the whole process, not just for this context.
  av_log_set_level(AV_LOG_QUIET);
  // Allocated by hand so that the interrupt callback is in place before avformat_open_input starts
  // reading the header.
  in.ctx = avformat_alloc_context();
  if (!in.ctx) return -1;
  in.ctx->interrupt_callback = AVIOInterruptCB{&past_deadline, &in};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kFormats, 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&in.ctx, platform::path_to_utf8(file).c_str(), nullptr, &options);
  // The open call leaves the options it did not use in the dictionary, so it is freed on success
  // and failure alike.
  av_dict_free(&options);
  if (opened != 0) return -1;  // the context is freed on failure
  const int index = av_find_best_stream(in.ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return -1;
  const AVCodecParameters* par = in.ctx->streams[index]->codecpar;
  if (std::find(std::begin(kCodecs), std::end(kCodecs), par->codec_id) == std::end(kCodecs)) return -1;
  return index;
}

// The matrix gives an anticlockwise angle; it is negated and rounded to the nearest quarter turn.
// A reading of -90 gives 90, and 88 gives -90, so the result can be negative. A matrix without a
// usable angle counts as no rotation.
int clockwise_rotation(const AVStream* stream) {
  const auto* matrix =
      reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return 0;
  const double anticlockwise = av_display_rotation_get(matrix);
  if (std::isnan(anticlockwise)) return 0;
  return static_cast<int>(std::lround(-anticlockwise / 90.0)) * 90;
}

// libav's free functions take the pointer's address and null it; here that is the parameter, a
// copy of what the unique_ptr held.
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

}  // namespace

std::optional<VideoProbe> probe_video(const std::filesystem::path& file) {
  Input in;
  in.deadline = SteadyClock::now() + std::chrono::seconds(2);
  const int index = open_video(in, file);
  if (index < 0) return std::nullopt;
  const AVStream* stream = in.ctx->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  VideoProbe p;
  p.width = par->width;
  p.height = par->height;
  // Both limits are needed: 8192 x 8192 passes the side test but has 67,108,864 pixels, above the
  // 37,748,736 allowed. A header that gives no size is refused here too.
  if (p.width <= 0 || p.height <= 0 || p.width > MAX_VIDEO_SIDE || p.height > MAX_VIDEO_SIDE ||
      std::int64_t{p.width} * p.height > MAX_VIDEO_PIXELS)
    return std::nullopt;
  double aspect = 1.0;
  // A zero ratio means unknown and counts as square pixels. With 4:3 pixels, a 1440 x 1080 frame
  // displays as 1920 x 1080.
  if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0)
    aspect = std::clamp(av_q2d(par->sample_aspect_ratio), 0.25, 4.0);
  p.display_width = std::max(1, static_cast<int>(std::lround(p.width * aspect)));
  p.display_height = p.height;
  p.orientation = orientation_for_rotation(clockwise_rotation(stream));
  // Swapped after the aspect is applied, since that belongs to the stored width. The coded width
  // and height stay unswapped for video_still to compare.
  if (swaps_sides(p.orientation)) std::swap(p.display_width, p.display_height);
  if (in.ctx->duration != AV_NOPTS_VALUE && in.ctx->duration > 0)
    p.seconds = static_cast<double>(in.ctx->duration) / AV_TIME_BASE;
  const auto pixels = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
  // For 1920 x 1080: 3,110,400 bytes per 4:2:0 frame times 20, plus 8,294,400 for scaling and 16
  // MiB fixed, about 87 million bytes.
  p.bytes = pixels * 3 / 2 * kFramesHeld + pixels * 4 + kFixedBytes;
  return p;
}

std::optional<RgbImage> video_still(const std::filesystem::path& file, const VideoProbe& probe, int width, int height,
                                    std::chrono::milliseconds deadline) {
  if (width <= 0 || height <= 0) return std::nullopt;
  Input in;
  in.deadline = SteadyClock::now() + deadline;
  const int index = open_video(in, file);
  if (index < 0) return std::nullopt;
  AVStream* stream = in.ctx->streams[index];
  // The caller's memory budget rests on the probed size, so a file that now says otherwise is not
  // decoded.
  if (stream->codecpar->width != probe.width || stream->codecpar->height != probe.height) return std::nullopt;

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return std::nullopt;
  std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), stream->codecpar) < 0) return std::nullopt;
  dec->thread_count = 1;  // bounded memory; the worker pool gives the parallelism
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return std::nullopt;

  // The frame at about a second in, or a third of a shorter video.
  double at = kStillAt;
  // A 1.5 s video is sampled at 0.5 s, a 10 s one at 1 s; an unknown length keeps 1 s.
  if (probe.seconds > 0) at = std::min(at, probe.seconds / 3);
  const std::int64_t target = av_rescale_q(static_cast<std::int64_t>(at * AV_TIME_BASE), AV_TIME_BASE_Q,
                                           stream->time_base);
  // Seeking backward lands on a key frame at or before the target, from which decoding can start.
  // A failed seek is tolerated.
  if (at > 0 && av_seek_frame(in.ctx, index, target, AVSEEK_FLAG_BACKWARD) >= 0) avcodec_flush_buffers(dec.get());

  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  std::unique_ptr<AVFrame, FrameCloser> kept(av_frame_alloc());
  if (!packet || !frame || !kept) return std::nullopt;
  bool have = false, done = false;
  // Takes the frames the decoder has ready, keeping the latest, until one reaches the target. If
  // the video ends or a bound is hit earlier, the last frame kept still serves.
  auto drain = [&] {
    while (!done) {
      const int got = avcodec_receive_frame(dec.get(), frame.get());
      if (got != 0) {
        if (got == AVERROR_EOF) done = true;
        return;
      }
      // av_frame_move_ref overwrites its destination without releasing it, so the previous frame
      // must be dropped first.
      av_frame_unref(kept.get());
      av_frame_move_ref(kept.get(), frame.get());
      have = true;
      const std::int64_t pts = kept->best_effort_timestamp;
      // A frame without a timestamp cannot be compared with the target, so it is accepted at once.
      if (pts == AV_NOPTS_VALUE || pts >= target) done = true;
    }
  };
  // Packets of other streams, such as sound, count towards the bound as well.
  for (int packets = 0; !done && packets < kMaxPackets && SteadyClock::now() < in.deadline; ++packets) {
    const int read = av_read_frame(in.ctx, packet.get());
    if (read < 0) {
      avcodec_send_packet(dec.get(), nullptr);  // the end: what the decoder still holds
      drain();
      break;
    }
    if (packet->stream_index == index && avcodec_send_packet(dec.get(), packet.get()) >= 0) drain();
    av_packet_unref(packet.get());
  }
  // The size can change inside a stream, so the decoded frame is checked too, not just the header.
  if (!have || kept->width != probe.width || kept->height != probe.height) return std::nullopt;

  std::unique_ptr<SwsContext, ScalerCloser> scaler(
      sws_getContext(kept->width, kept->height, static_cast<AVPixelFormat>(kept->format), width, height,
                     AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
  if (!scaler) return std::nullopt;
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  // RGB24 is packed: one plane, rows of width * 3 bytes without padding.
  std::uint8_t* planes[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int strides[4] = {width * 3, 0, 0, 0};
  if (sws_scale(scaler.get(), kept->data, kept->linesize, 0, kept->height, planes, strides) != height)
    return std::nullopt;
  return out;
}

}  // namespace ombrix::services::image
