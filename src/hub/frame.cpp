#include "hub/frame.hpp"

#include "hub/engineio_packet.hpp"
#include "hub/websocket_frame.hpp"

namespace ombrix::hub {

namespace ws = hub::websocket;

FrameData::FrameData(std::string packet, Latest latest, std::string latest_event)
    : bytes_(ws::frame_header(ws::Opcode::text, packet.size())), latest_(latest), latest_event_(std::move(latest_event)) {
  offset_ = bytes_.size();
  bytes_ += packet;
}

std::shared_ptr<const FrameData> FrameData::framed(std::string wire, Latest latest) {
  std::shared_ptr<FrameData> f(new FrameData());
  f->bytes_ = std::move(wire);
  f->offset_ = 0;
  f->latest_ = latest;
  return f;
}

Frame make_frame(std::string packet, Latest latest, std::string latest_event) {
  return std::make_shared<const FrameData>(std::move(packet), latest, std::move(latest_event));
}

// The waiting frames of a kind are few (at most one, but for the one being
// written), so the search from the back stops early for a client that keeps
// up; it is bounded by the queue's bound for one that does not.
bool FrameQueue::replace_latest(const Frame& f, bool front_in_use) {
  if (f->latest() == Latest::none) return false;
  const std::size_t first = head_ + (front_in_use ? 1 : 0);
  for (std::size_t i = frames_.size(); i > first; --i) {
    Frame& waiting = frames_[i - 1];
    if (!f->replaces(*waiting)) continue;
    bytes_ = bytes_ - waiting->websocket().size() + f->websocket().size();
    waiting = f;
    return true;
  }
  return false;
}

std::string FrameQueue::join() const {
  std::vector<std::string_view> views;
  views.reserve(size());
  for (std::size_t i = head_; i < frames_.size(); ++i) views.emplace_back(frames_[i]->packet());
  return engineio::encode_payload(views);
}

}  // namespace ombrix::hub
