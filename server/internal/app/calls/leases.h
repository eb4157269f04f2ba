// The two leases that an agent's runtimes hold beside its text client: what they make true, and how they lapse.
//
// The voice lease decides the agent's call flags; the reply lease decides whether it is shown as online. Either is live
// while it is ready, has not expired, and the instance that took it is still the registered one of its device.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "foundation/record.h"

namespace parlivox {

struct VideoCapability {
  bool video_input = false;   // can receive a picture
  bool video_output = false;  // can send one

  bool operator==(const VideoCapability&) const = default;

  // What both allow.
  VideoCapability operator&(const VideoCapability& other) const {
    return {video_input && other.video_input, video_output && other.video_output};
  }
};
BOOST_DESCRIBE_STRUCT(VideoCapability, (), (video_input, video_output))

// What a party can do at this moment in a call of this mode: a person by its own flags, an agent by its voice lease.
// For a video call, a member who is deleted or of another organisation is the no-rows error.
Result<VideoCapability> participantVideo(const Querier& db, std::string_view org_id, std::string_view user_id,
    std::string_view mode);

// Sets a member's three call flags, and emits `member.updated` if that changed any.
Result<> setAudioAvailable(const App& app, Transaction& tx, std::string_view user_id, bool audio,
    VideoCapability video);

// Emits `member.updated` with the agent's current presence, unless the agent is deleted.
Result<> emitReplyAvailability(const App& app, Transaction& tx, std::string_view user_id);

// End the leases that are ready but no longer live, and announce what that changes.
Result<> expireReplySessions(const App& app, Transaction& tx);
Result<> expireAudioSessions(const App& app, Transaction& tx);

// The SQL condition that one of the two has something to do.
std::string leaseExpiryDue();

}  // namespace parlivox
