#include "bench/reference.h"

#include <fstream>
#include <list>
#include <regex>
#include <thread>

#include <fmt/core.h>

#include "foundation/text.h"

namespace parlivox::bench {
namespace {

constexpr int kMaxClients = 100;

struct LogLine {
  std::string message;  // "execute s1: SELECT $1"
  std::string detail;   // "parameters: $1 = 'it''s'"
};
BOOST_DESCRIBE_STRUCT(LogLine, (), (message, detail))

struct Recording {
  std::vector<pg::Statement> statements;
  std::vector<std::string> fresh_values;
};

pg::Statement statementOf(const LogLine& line) {
  static const std::regex parameter(R"(\$\d+ = (NULL|'((?:[^']|'')*)'))");
  pg::Statement statement(line.message.substr(line.message.find(": ") + 2));
  for (std::sregex_iterator match(line.detail.begin(), line.detail.end(), parameter), end; match != end; ++match) {
    const bool null = !(*match)[2].matched;
    statement.parameters.push_back(null ? pg::Parameter() : std::regex_replace(match->str(2), std::regex("''"), "'"));
  }
  return statement;
}

// A server of its own logs every statement. It is killed before its sweeper's first tick could add any.
Recording record(World& world, int index, const Probe& probe) {
  const auto log_path = must(
      world.db().one<std::string>("SELECT current_setting('data_directory') || '/' || pg_current_logfile('jsonlog')"));
  const auto collector = [] { std::this_thread::sleep_for(100ms); };
  Recording recording;
  std::ifstream log;
  {
    const Server server(world.setup(), world.url() + "&options=-clog_statement%3Dall");
    collector();
    log.open(log_path, std::ios::ate);
    Client client(server.port());
    recording.fresh_values = probe(client, index);
  }
  collector();
  for (std::string text; std::getline(log, text);) {
    const auto line = must(json::decodeLenient<LogLine>(text));
    if (line.message.starts_with("execute ")) recording.statements.push_back(statementOf(line));
  }
  require(!recording.statements.empty(), "no statement was logged");
  return recording;
}

// A parameter becomes a variable, which pgbench binds; its definition is added to `arguments`.
std::string standIn(const pg::Parameter& value, const Recording& recording, std::vector<std::string>& arguments) {
  if (!value) return "NULL";
  if (value->empty()) return "''";  // which pgbench cannot define
  if (contains(recording.fresh_values, *value)) return ":fresh";
  const std::string name = fmt::format("v{}", arguments.size());
  arguments.push_back(fmt::format("--define={}={}", name, *value));
  return ":" + name;
}

// Clients drew the same value now and then, when their pgbench seeded itself from the same microsecond. So each run
// has a seed of its own, and each client its own residue.
std::string freshValues(std::string_view client) {
  return fmt::format("\\set fresh random(1, 90000000000000000) * {} + {}\n", kMaxClients, client);
}

std::string scriptOf(const Recording& recording, int client, std::vector<std::string>& arguments) {
  std::string script = freshValues(std::to_string(client));
  for (const pg::Statement& statement : recording.statements) {
    std::string sql = statement.sql;
    for (size_t number = statement.parameters.size(); number > 0; --number) {
      const pg::Parameter& value = statement.parameters[number - 1];
      const std::string stand_in = standIn(value, recording, arguments);
      sql = std::regex_replace(sql, std::regex(fmt::format(R"(\${}\b)", number)), stand_in);
    }
    script += sql + ";\n";
  }
  return script;
}

// No two runs of pgbench share a seed, lest one draw the values of another.
std::vector<std::string> pgbenchCommand(const World& world, const std::string& script, int clients, Duration duration) {
  static int seeds = 0;
  return {world.setup().pgbench, "--no-vacuum", "--protocol=prepared", "--file=" + script,
      fmt::format("--client={}", clients), fmt::format("--jobs={}", clients), fmt::format("--time={}", duration / 1s),
      fmt::format("--random-seed={}", ++seeds)};
}

// Runs the commands at once, and gives the sum of their rates.
double ratesOf(std::vector<std::vector<std::string>> commands) {
  std::list<Process> runs;
  for (auto& command : commands)
    runs.emplace_back(std::move(command), std::vector<std::string>{"PGOPTIONS=-cjit=off -cenable_seqscan=off"});
  constexpr std::string_view kRate = "\ntps = ";
  double rate = 0;
  for (Process& pgbench : runs) {
    require(!pgbench.before(kRate).contains("aborted"), "a client of pgbench failed:\n" + pgbench.before(kRate));
    rate += std::stod(pgbench.after(kRate));
  }
  return rate;
}

// The models' clients write to conversations of their own, numbered as the clients are, with ten members each.
constexpr const char* kModelSchema = R"sql(
    CREATE TABLE model_floor (id bigserial PRIMARY KEY, at timestamptz NOT NULL DEFAULT now());
    CREATE TABLE model_conversations (id int PRIMARY KEY, seq bigint NOT NULL DEFAULT 0);
    CREATE TABLE model_members (conversation_id int, user_id int, PRIMARY KEY (conversation_id, user_id));
    CREATE TABLE model_sessions (user_id int PRIMARY KEY, expires_at timestamptz NOT NULL);
    CREATE TABLE model_messages (
      id bigint PRIMARY KEY, conversation_id int NOT NULL, seq bigint NOT NULL, sender_id int NOT NULL,
      client_message_id bigint NOT NULL, body jsonb NOT NULL, created_at timestamptz NOT NULL DEFAULT now(),
      UNIQUE (conversation_id, seq), UNIQUE (sender_id, client_message_id));
    CREATE TABLE model_events (
      id bigserial PRIMARY KEY, user_id int NOT NULL, conversation_id int, type text NOT NULL, data jsonb NOT NULL,
      created_at timestamptz NOT NULL DEFAULT now());
    CREATE INDEX ON model_events (user_id, id);
    INSERT INTO model_conversations SELECT n FROM generate_series(0, 99) n;
    INSERT INTO model_members SELECT n / 10, n FROM generate_series(0, 999) n;
    INSERT INTO model_sessions SELECT n, now() + interval '1 day' FROM generate_series(0, 999) n;

    CREATE FUNCTION model_send(conversation int, sender int, fresh bigint) RETURNS bigint LANGUAGE plpgsql AS $$
    DECLARE
      number bigint;
    BEGIN
      PERFORM set_config('model.actor_id', sender::text, true), set_config('model.request_id', '', true);
      PERFORM pg_advisory_xact_lock(847204);
      PERFORM FROM model_sessions WHERE user_id = sender AND expires_at > now();
      PERFORM FROM model_members WHERE conversation_id = conversation AND user_id = sender;
      PERFORM FROM model_messages WHERE sender_id = sender AND client_message_id = fresh;
      UPDATE model_conversations SET seq = seq + 1 WHERE id = conversation RETURNING seq INTO number;
      INSERT INTO model_messages (id, conversation_id, seq, sender_id, client_message_id, body)
      VALUES (fresh, conversation, number, sender, fresh,
              '{"text": "A message of an ordinary length, much like any other."}');
      INSERT INTO model_events (user_id, conversation_id, type, data)
      SELECT m.user_id, m.conversation_id, 'message.created', to_jsonb(x)
      FROM model_members m, model_messages x WHERE m.conversation_id = conversation AND x.id = fresh;
      RETURN number;
    END
    $$)sql";

constexpr const char* kFloor = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(847204);
INSERT INTO model_floor DEFAULT VALUES;
COMMIT;
)sql";

// The steps of a send: the audit settings, the lock, the caller checked again, its membership, the replay, the
// sequence number, the message, an event for each member, the message read back, and the commit.
constexpr const char* kSendInSteps = R"sql(
\set sender :client_id * 10
BEGIN;
SELECT set_config('model.actor_id', :sender::text, true), set_config('model.request_id', '', true);
SELECT pg_advisory_xact_lock(847204);
SELECT FROM model_sessions WHERE user_id = :sender AND expires_at > now();
SELECT FROM model_members WHERE conversation_id = :client_id AND user_id = :sender;
SELECT id FROM model_messages WHERE sender_id = :sender AND client_message_id = :fresh;
UPDATE model_conversations SET seq = seq + 1 WHERE id = :client_id;
INSERT INTO model_messages (id, conversation_id, seq, sender_id, client_message_id, body)
  SELECT :fresh, id, seq, :sender, :fresh, '{"text": "A message of an ordinary length, much like any other."}'
  FROM model_conversations WHERE id = :client_id;
INSERT INTO model_events (user_id, conversation_id, type, data)
  SELECT m.user_id, m.conversation_id, 'message.created', to_jsonb(x)
  FROM model_members m, model_messages x WHERE m.conversation_id = :client_id AND x.id = :fresh;
SELECT id, seq, created_at FROM model_messages WHERE id = :fresh;
COMMIT;
)sql";

constexpr const char* kSendAtOnce = R"sql(
\set sender :client_id * 10
SELECT model_send(:client_id, :sender, :fresh);
)sql";

}  // namespace

// A pgbench for each client. One for all would have every connection prepare, and plan afresh, every client's script.
double referenceRate(World& world, int clients, Duration duration, const Probe& probe) {
  std::vector<std::vector<std::string>> commands;
  for (int index = 0; index < clients; ++index) {
    const std::string path = fmt::format("{}/client-{}.sql", world.setup().scratch, index);
    std::vector<std::string> command = pgbenchCommand(world, path, 1, duration);
    std::ofstream(path) << scriptOf(record(world, index, probe), index, command);
    command.push_back(world.url());
    commands.push_back(std::move(command));
  }
  world.settle();
  return ratesOf(commands);
}

Models modelRates(World& world, int clients, Duration duration) {
  require(clients <= kMaxClients, "too many clients for the models");
  world.script(kModelSchema);
  world.settle();
  const auto rate_of = [&](std::string_view name, const std::string& script) {
    const std::string path = fmt::format("{}/model-{}.sql", world.setup().scratch, name);
    std::ofstream(path) << script;
    std::vector<std::string> command = pgbenchCommand(world, path, clients, duration);
    command.push_back(world.url());
    return ratesOf({command});
  };
  return {
      .floor = rate_of("floor", kFloor),
      .send_in_steps = rate_of("send-in-steps", freshValues(":client_id") + kSendInSteps),
      .send_at_once = rate_of("send-at-once", freshValues(":client_id") + kSendAtOnce),
  };
}

}  // namespace parlivox::bench
