#include "hub/frame.hpp"

#include "hub/engineio_packet.hpp"
#include "hub/websocket_frame.hpp"

namespace ombrix::hub {

namespace ws = hub::websocket;

FrameData::FrameData(std::string packet) : bytes_(ws::frame_header(ws::Opcode::text, packet.size())) {
  offset_ = bytes_.size();
  bytes_ += packet;
}

std::shared_ptr<const FrameData> FrameData::framed(std::string wire) {
  std::shared_ptr<FrameData> f(new FrameData());
  f->bytes_ = std::move(wire);
  f->offset_ = 0;
  return f;
}

Frame make_frame(std::string packet) { return std::make_shared<const FrameData>(std::move(packet)); }

std::string FrameQueue::join() const {
  std::vector<std::string_view> views;
  views.reserve(size());
  for (std::size_t i = head_; i < frames_.size(); ++i) views.emplace_back(frames_[i]->packet());
  return engineio::encode_payload(views);
}

}  // namespace ombrix::hub
