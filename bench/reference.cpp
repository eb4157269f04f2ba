/*
 * Finds how fast pgbench can repeat the statements behind one request. For each client in turn, a
 * separate server with statement logging makes the request, and its statements are read back from
 * the JSON log and written out as a script. Only when all scripts are ready do the pgbench
 * processes start, side by side, and their rates are added up. Recording goes one client at a time
 * because the log belongs to the whole database cluster.
 */
#include "bench/reference.h"

#include <fstream>
#include <list>
#include <regex>
#include <thread>

#include <fmt/core.h>

#include "foundation/text.h"

namespace parlivox::bench {
namespace {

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
  // Drops the prefix up to the first colon and blank: "execute s1: SELECT $1" leaves "SELECT $1".
  pg::Statement statement(line.message.substr(line.message.find(": ") + 2));
  for (std::sregex_iterator match(line.detail.begin(), line.detail.end(), parameter), end; match != end; ++match) {
    // Group 2 takes part only in a quoted value, so '' is an empty string and NULL no value.
    // Doubled quotes are halved: 'it''s' gives it's.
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
    // Lets the lines of the server's own start reach the file first, so that opening at the end
    // skips them.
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
  // The list already holds pgbench's own six arguments, so names start at v6 and, as it grows,
  // never repeat.
  const std::string name = fmt::format("v{}", arguments.size());
  arguments.push_back(fmt::format("--define={}={}", name, *value));
  return ":" + name;
}

std::string scriptOf(const Recording& recording, std::vector<std::string>& arguments) {
  // Drawn anew for each transaction and shared by its statements, so they agree on the value.
  std::string script = "\\set fresh random(1, 9000000000000000000)\n";
  for (const pg::Statement& statement : recording.statements) {
    std::string sql = statement.sql;
    for (size_t number = statement.parameters.size(); number > 0; --number) {
      const pg::Parameter& value = statement.parameters[number - 1];
      const std::string stand_in = standIn(value, recording, arguments);
      // The word boundary keeps $1 from matching the start of $10.
      sql = std::regex_replace(sql, std::regex(fmt::format(R"(\${}\b)", number)), stand_in);
    }
    script += sql + ";\n";
  }
  return script;
}

}  // namespace

// A pgbench for each client. One for all would have every connection prepare, and plan afresh, every client's script.
double referenceRate(World& world, int clients, Duration duration, const Probe& probe) {
  std::vector<std::vector<std::string>> commands;
  for (int index = 0; index < clients; ++index) {
    const std::string path = fmt::format("{}/client-{}.sql", world.setup().scratch, index);
    std::vector<std::string> command{world.setup().pgbench, "--no-vacuum", "--protocol=prepared", "--random-seed=rand",
        "--file=" + path, fmt::format("--time={}", duration / 1s)};
    std::ofstream(path) << scriptOf(record(world, index, probe), command);
    // Added after scriptOf has put its definitions into the same command, so the database comes
    // last.
    command.push_back(world.url());
    commands.push_back(std::move(command));
  }
  world.settle();

  std::list<Process> runs;
  for (auto& command : commands)
    runs.emplace_back(std::move(command), std::vector<std::string>{"PGOPTIONS=-cjit=off -cenable_seqscan=off"});
  constexpr std::string_view kRate = "\ntps = ";
  double rate = 0;
  for (Process& pgbench : runs) {
    require(!pgbench.before(kRate).contains("aborted"), "a client of pgbench failed");
    // stod stops at the blank after the number.
    rate += std::stod(pgbench.after(kRate));
  }
  return rate;
}

}  // namespace parlivox::bench
