/*
 * Builds what the benchmarks run against and reads its use of the machine. A World creates a
 * database, starts a server on it and then fills in members, sessions and groups, whose ids and
 * tokens follow from their numbers, so that clients can work them out without asking. Server
 * learns its port from the output of its child process, which Process collects through a pipe
 * until a wanted text appears. Processor time and memory come from /proc.
 */
#include "bench/rig.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "foundation/descriptor.h"
#include "foundation/text.h"

namespace parlivox::bench {
namespace {

// Ends with the null that posix_spawn requires. The pointers lead into `texts`, which must stay
// unchanged while they are in use.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> wordsOf(const std::string& path) {
  std::ifstream file(path);
  return {std::istream_iterator<std::string>(file), {}};
}

std::string createDatabase(const Setup& setup, const std::string& name) {
  pg::Pool cluster(setup.cluster_url, 1);
  must(cluster.querier({}).exec("CREATE DATABASE " + name));
  // The cluster's URL must already have a query part, since the name is joined on with an
  // ampersand.
  return concat(setup.cluster_url, "&dbname=", name);
}

}  // namespace

void require(bool condition, std::string_view failure) {
  if (!condition) throw std::runtime_error(std::string(failure));
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double percentile(std::vector<double> samples, double fraction) {
  require(!samples.empty(), "nothing was measured");
  std::ranges::sort(samples);
  // Rounds the position down: of 200 samples at 0.99, 199 * 0.99 = 197.01 picks index 197, the
  // third largest.
  return samples[static_cast<size_t>(static_cast<double>(samples.size() - 1) * fraction)];
}

Process::Process(std::vector<std::string> arguments, std::vector<std::string> environment, Kind kind) {
  std::array<int, 2> ends{};
  // Close-on-exec keeps both ends out of the child, apart from the copies that dup2 makes as its
  // stdout and stderr.
  require(::pipe2(ends.data(), O_CLOEXEC) == 0, "no pipe");
  // Our copy of the writing end must go once the child has its own, or reading would never come to
  // an end after the child exits.
  const Descriptor write_end(ends[1]);
  output_ = ::fdopen(ends[0], "r");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_adddup2(&actions, ends[1], stream);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (kind == Kind::daemon) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // The path is not looked up in PATH, and the child gets just the environment listed, nothing of
  // ours.
  const int failed = ::posix_spawn(&pid_, arguments[0].c_str(), &actions, &attributes, pointersTo(arguments).data(),
      pointersTo(environment).data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  require(failed == 0, "cannot start " + arguments[0]);
}

// A child that has already exited keeps its pid until waitpid, so the signal cannot reach another
// process.
Process::~Process() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  std::fclose(output_);
}

std::string Process::before(std::string_view marker) {
  const size_t at = find(marker);
  return seen_.substr(0, at);
}

std::string Process::after(std::string_view marker) {
  const size_t at = find(marker);
  return seen_.substr(at + marker.size());
}

// Output is kept in seen_, so a marker once read is found again without waiting, and before() and
// after() can be called in either order. If the output ends first, what was read goes into the
// exception.
size_t Process::find(std::string_view marker) {
  for (std::array<char, 4096> line{}; !seen_.contains(marker); seen_ += line.data()) {
    require(std::fgets(line.data(), line.size(), output_) != nullptr, "a child process failed:\n" + seen_);
  }
  return seen_.find(marker);
}

// See proc(5). The names of our processes hold no blanks.
double cpuSeconds(pid_t pid) {
  constexpr size_t kParentField = 3;
  // Counted from 0: user and system time, then the same for children already waited for, so work
  // done by a child that has exited is not lost.
  constexpr std::array kTimeFields{13UL, 14UL, 15UL, 16UL};
  const std::string wanted = std::to_string(pid);
  double ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::vector<std::string> stat = wordsOf(entry.path() / "stat");
    // An entry that is no process, or one that ended meanwhile, gives too few words and is passed
    // over.
    if (stat.size() <= kTimeFields.back() || (stat[0] != wanted && stat[kParentField] != wanted)) continue;
    for (const size_t field : kTimeFields) ticks += std::stod(stat[field]);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double residentMegabytes(pid_t pid) {
  // The second number is the resident pages: 25,000 of 4,096 bytes are 102.4 MB.
  const double pages = std::stod(wordsOf(concat("/proc/", std::to_string(pid), "/statm")).at(1));
  return pages * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Must agree with the sessions that World inserts, which hash the same text.
std::string tokenOf(int member) {
  return "token-" + std::to_string(member);
}

// The ids below are their numbers, padded to the length of a real one.
std::string messagesPath(int group) {
  const std::string number = std::to_string(group);
  // Must agree with the lpad in World: group 7 is 31 zeros and a 7.
  return concat("/v1/conversations/", std::string(32 - number.size(), '0'), number, "/messages");
}

// Port 0 lets the system choose a free one. Waiting for the address in the output also means that
// the server is up to that point before anyone connects.
Server::Server(const Setup& setup, const std::string& database_url)
    : process_({setup.server},
          {"DATABASE_URL=" + database_url, "LISTEN_ADDR=127.0.0.1:0", "FILE_ROOT=" + setup.scratch + "/files"},
          Process::Kind::daemon),
      port_(static_cast<uint16_t>(std::stoi(process_.after(R"("address":"127.0.0.1:)")))) {}

World::World(const Setup& setup, const std::string& name, int groups)
    : setup_(setup),
      url_(createDatabase(setup, name)),
      members_(groups * kGroupSize),
      server_(setup, url_),
      pool_(url_, 1) {
  // The server has been started on the new database by now, and the inserts rely on its tables.
  auto tx = must(pool_.begin({}));
  tx.defer("INSERT INTO orgs (id, slug, name) VALUES (md5('org'), 'bench', 'Bench')");
  tx.defer(R"sql(
      INSERT INTO users (id, org_id, username, display_name, kind)
      SELECT md5('member' || n), md5('org'), n, 'Member ' || n, 'human' FROM generate_series(0, $1 - 1) n)sql",
      members_);
  tx.defer("INSERT INTO devices (user_id, device_id) SELECT id, 'desk' FROM users");
  tx.defer(R"sql(
      INSERT INTO sessions (id, user_id, device_id, token_hash, expires_at)
      SELECT md5(id), id, 'desk', encode(sha256(('token-' || username)::bytea), 'hex'), now() + interval '1 day'
      FROM users)sql");
  tx.defer(R"sql(
      INSERT INTO conversations (id, org_id, kind, title, owner_id)
      SELECT lpad(n::text, 32, '0'), md5('org'), 'group', 'Group', md5('member' || n * $2)
      FROM generate_series(0, $1 - 1) n)sql",
      groups, kGroupSize);
  // Integer division puts consecutive members together: in groups of ten, group 3 has members 30
  // to 39, and its owner above is 30.
  tx.defer(R"sql(
      INSERT INTO conversation_members (conversation_id, user_id)
      SELECT lpad((username::int / $1)::text, 32, '0'), id FROM users)sql",
      kGroupSize);
  must(tx.commit());
  settle();
}

void World::addBacklog(int64_t messages) {
  constexpr int64_t kPerConversation = 100;
  auto tx = must(pool_.begin({}));
  tx.defer("SET LOCAL session_replication_role = replica");  // no triggers and no key checks, for speed
  // Pairs are drawn from the members after the first group, starting over when they run out. With
  // 10,000 members and groups of ten, pair 1 is members 12 and 13, and pair 4,995 is 10 and 11.
  // Group 0 keeps its own short history while the tables grow.
  tx.defer(R"sql(
      CREATE TEMPORARY TABLE pairs ON COMMIT DROP AS
      SELECT md5('pair' || n) AS id, md5('member' || $2 + 2 * n % $3) AS one, md5('member' || $2 + (2 * n + 1) % $3) AS other
      FROM generate_series(1, $1::int) n)sql",
      messages / kPerConversation, kGroupSize, members_ - kGroupSize);
  tx.defer(R"sql(
      INSERT INTO conversations (id, org_id, kind, title, owner_id, seq)
      SELECT id, md5('org'), 'direct', 'Pair', one, $1 FROM pairs)sql",
      kPerConversation);
  tx.defer(
      "INSERT INTO conversation_members (conversation_id, user_id) SELECT id, unnest(ARRAY[one, other]) FROM pairs");
  tx.defer(R"sql(
      INSERT INTO messages (id, conversation_id, seq, sender_id, client_message_id, kind, body, body_digest)
      SELECT md5(id || seq), id, seq, one, md5(seq || id), 'text', '{"text": "An old message of an ordinary length."}',
             repeat(md5(id), 2)
      FROM generate_series(1, $1::int) seq, pairs)sql",
      kPerConversation);
  // Two events for each message, one for each of the pair.
  tx.defer(R"sql(
      INSERT INTO events (org_id, user_id, conversation_id, type, data)
      SELECT md5('org'), unnest(ARRAY[one, other]), pairs.id, 'message.created', to_jsonb(m)
      FROM messages m JOIN pairs ON pairs.id = m.conversation_id)sql");
  must(tx.commit());
}

void World::script(const std::string& text) {
  auto tx = must(pool_.begin({}));
  must(tx.script(text));
  must(tx.commit());
}

// Fresh statistics, and dirty pages written out now, leave less of this work to fall into a
// measurement. VACUUM cannot run inside a transaction, hence the plain exec.
void World::settle() {
  must(db().exec("VACUUM ANALYZE"));
  must(db().exec("CHECKPOINT"));
}

}  // namespace parlivox::bench
