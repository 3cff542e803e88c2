// Frames and the frame queue: how an outgoing packet is held from the moment
// it is encoded until its last recipient has written it.
//
// A packet is encoded once into a shared immutable frame, its WebSocket frame
// header built with it, and the same frame is queued on every recipient: a
// WebSocket connection writes frame() as it stands, a long-polling session
// joins the packets of its queue into one payload. Each queue is bounded in
// bytes and packets by its owner; a client that lets it outgrow the bound is
// disconnected (engineio_session.cpp). A frame that stands for the latest
// state of something (a pong, the organiser's client list) takes the place
// of its predecessor while that one still waits in the queue, so that a
// client that reads slowly holds at most one of each. Internal to the hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::hub {

// What a frame replaces while it waits in a queue: nothing, or the waiting
// frame of the same kind (for `event`, of the same event name).
enum class Latest : std::uint8_t { none, pong, probe_answer, event };

// One encoded Engine.IO text packet ("42[...]"), shared by every recipient,
// together with the WebSocket frame that carries it, built once with it.
class FrameData {
 public:
  explicit FrameData(std::string packet, Latest latest = Latest::none, std::string latest_event = {});
  // Bytes already framed for WebSocket (a control frame).
  static std::shared_ptr<const FrameData> framed(std::string wire, Latest latest = Latest::none);

  std::string_view packet() const { return std::string_view(bytes_).substr(offset_); }
  std::string_view websocket() const { return bytes_; }
  Latest latest() const { return latest_; }
  bool replaces(const FrameData& waiting) const {
    return latest_ != Latest::none && latest_ == waiting.latest_ && latest_event_ == waiting.latest_event_;
  }

 private:
  FrameData() = default;
  std::string bytes_;  // the WebSocket frame header, then the packet
  std::size_t offset_ = 0;
  Latest latest_ = Latest::none;
  std::string latest_event_;
};
using Frame = std::shared_ptr<const FrameData>;
Frame make_frame(std::string packet, Latest latest = Latest::none, std::string latest_event = {});

// A queue of frames waiting for their turn, bounded in bytes and packets.
class FrameQueue {
 public:
  // False when the bound is exceeded (the frame is queued all the same).
  // A frame of a Latest kind replaces the waiting one of its kind instead;
  // `front_in_use`: the front is being written and stays.
  bool push(const Frame& f, std::size_t max_bytes, std::size_t max_packets, bool front_in_use = false) {
    if (!replace_latest(f, front_in_use)) push_unbounded(f);
    return bytes_ <= max_bytes && size() <= max_packets;
  }
  bool empty() const { return head_ == frames_.size(); }
  std::size_t size() const { return frames_.size() - head_; }
  const Frame& front() const { return frames_[head_]; }
  void pop() {
    bytes_ -= frames_[head_]->websocket().size();
    frames_[head_].reset();
    if (++head_ == frames_.size()) {
      frames_.clear();
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= frames_.size()) {
      frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Drops what waits, keeping the front (being written) when asked.
  void drop_waiting(bool keep_front) {
    if (empty()) return;
    if (!keep_front) {
      clear();
      return;
    }
    Frame front = frames_[head_];
    clear();
    push_unbounded(front);
  }
  void push_unbounded(const Frame& f) {
    frames_.push_back(f);
    bytes_ += f->websocket().size();
  }
  // A control frame, outside the bounds (the close frame, pongs: at most one
  // of each kind waits).
  void push_control(const Frame& f, bool front_in_use) {
    if (!replace_latest(f, front_in_use)) push_unbounded(f);
  }
  std::vector<Frame> take() {
    std::vector<Frame> out(frames_.begin() + static_cast<std::ptrdiff_t>(head_), frames_.end());
    clear();
    return out;
  }
  void clear() {
    frames_.clear();
    frames_.shrink_to_fit();
    head_ = 0;
    bytes_ = 0;
  }
  // The packets waiting, as one long-polling payload.
  std::string join() const;

 private:
  bool replace_latest(const Frame& f, bool front_in_use);

  std::vector<Frame> frames_;
  std::size_t head_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace ombrix::hub
