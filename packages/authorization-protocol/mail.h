// Mail work that an owner approves once and a host does on a schedule. The server speaks no mail protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/record.h"
#include "foundation/time.h"

namespace parlivox::authorization {

inline constexpr std::string_view kMailSearch = "mail.search";
inline constexpr std::string_view kMailSend = "mail.send";
inline constexpr std::string_view kMailRead = "mail.read";

// The state of things that the owner approved. It is never brought up to date: after a change the owner approves anew.
struct MailBinding {
  std::string org_id;
  std::string owner_id;
  std::string agent_id;
  std::string host_id;
  int64_t key_version = 0;
  std::string config_version;
  std::string connection_id;
  int64_t credential_version = 0;
  std::string conversation_id;

  const MailBinding& binding() const { return *this; }
  bool operator==(const MailBinding&) const = default;
};
BOOST_DESCRIBE_STRUCT(MailBinding, (),
    (org_id, owner_id, agent_id, host_id, key_version, config_version, connection_id, credential_version,
        conversation_id))

// A bare address: no display name, brackets, comment or quoting.
bool validMailbox(std::string_view text);

struct MailTemplate {
  std::vector<std::string> to;
  std::string subject;
  std::string body;

  bool valid() const;
};
BOOST_DESCRIBE_STRUCT(MailTemplate, (), (to, subject, body))

// A message that its owner allows to be sent, so many times a UTC day.
struct MailRule : MailBinding {
  std::string id;
  MailTemplate template_;
  int64_t daily_limit = 0;
  Time expires_at;
  std::string state;  // "active" or "revoked"; expiry is no state
  int64_t revision = 0;
};
BOOST_DESCRIBE_STRUCT(MailRule, (MailBinding), (id, template_, daily_limit, expires_at, state, revision))

struct MailQuery {
  std::string from;
  std::string subject;
  std::string since;   // YYYY-MM-DD, the first day
  std::string before;  // the day after the last
  int64_t limit = 0;
  OmitEmpty<uint32_t> uid;
  OmitEmpty<uint32_t> uid_validity;

  // For a search, or for reading one message.
  bool valid(std::string_view action) const;

  bool operator==(const MailQuery&) const = default;
};
BOOST_DESCRIBE_STRUCT(MailQuery, (), (from, subject, since, before, limit, uid, uid_validity))

// Apart from the job only because its key comes before those of the binding.
struct MailLookback {
  OmitEmpty<int64_t> lookback_days;  // searches so many days back from each run, in place of fixed dates
};
BOOST_DESCRIBE_STRUCT(MailLookback, (), (lookback_days))

struct MailJob : MailLookback, MailBinding {
  std::string id;
  std::string action;
  MailQuery query;
  OmitEmpty<std::string> rule_id;
  OmitEmpty<int64_t> rule_revision;
  int64_t interval_seconds = 0;
  Time expires_at;
  Time next_run_at;
  std::string state;     // "active", "paused" or "cancelled"
  int64_t revision = 0;  // rises with every change of state
  OmitEmpty<std::string> last_run_id;
  OmitEmpty<std::string> reason;  // why the system paused it

  bool sends() const { return action == kMailSend; }
  bool cancelled() const { return state == "cancelled"; }
  Duration interval() const { return std::chrono::seconds(interval_seconds); }

  // Whether the rule is still the one that this job was approved under, and still in force.
  bool coveredBy(const MailRule& rule, Time now) const;

  void moveTo(std::string_view next_state, std::string_view why = "");
};
BOOST_DESCRIBE_STRUCT(MailJob, (MailLookback, MailBinding),
    (id, action, query, rule_id, rule_revision, interval_seconds, expires_at, next_run_at, state, revision, last_run_id,
        reason))

// What a search found, without any of the message's content.
struct MailItem {
  uint32_t uid = 0;
  uint32_t uid_validity = 0;
  std::string date;
  bool matched_search = false;
  int64_t attachment_count = 0;
};
BOOST_DESCRIBE_STRUCT(MailItem, (), (uid, uid_validity, date, matched_search, attachment_count))

// What a host reports of a run.
struct MailOutcome {
  std::string state;
  std::string result_code;
  std::vector<MailItem> items;

  bool validFor(const MailJob& job) const;
};
BOOST_DESCRIBE_STRUCT(MailOutcome, (), (state, result_code, items))

struct MailRun {
  std::string id;
  std::string job_id;
  OmitEmpty<std::string> rule_id;
  std::string owner_id;
  std::string host_id;
  Time started_at;
  OmitNull<Time> completed_at;
  std::string state;  // "running", then "succeeded", "failed" or "unknown"
  OmitEmpty<std::string> result_code;
  OmitEmpty<std::vector<MailItem>> items;

  bool running() const { return state == "running"; }
  void finish(MailOutcome outcome, Time now);
};
BOOST_DESCRIBE_STRUCT(MailRun, (),
    (id, job_id, rule_id, owner_id, host_id, started_at, completed_at, state, result_code, items))

// The answer to a claim. Without work, `execute` is false and the records are empty.
struct MailWork {
  MailRun run;
  MailJob job;
  OmitNull<MailRule> rule;
  bool execute = false;
};
BOOST_DESCRIBE_STRUCT(MailWork, (), (run, job, rule, execute))

}  // namespace parlivox::authorization
