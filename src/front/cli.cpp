/*
 * Turns the program's arguments into a command to run or a settled exit status, and carries the
 * result to the process's exit code. build_cli_command binds options to the fields of one
 * CliValues, parse_cli lets CLI11 fill them, and command_of copies them into the Command
 * alternative at the chosen subcommand's position. run_cli then resolves the home directory and
 * runs that command, and cli_main prints what failed. The order in which subcommands are added
 * must match the switch in command_of, and the CliValues must outlive the App bound to it.
 */
#include "front/cli.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "front/catalogue.hpp"
#include "operations/dispatcher.hpp"
#include "platform/home.hpp"

namespace trelm {

// The App writes through references into this object, while the raw pointers below point at
// options and subcommands the App owns. They are usable only while that App lives.
struct CliValues {
  std::string home;
  // Bound as a whole CallOptions, so its default JSON of "{}" stands when --json is not given.
  CallOptions call;
  std::string mcp_workspace;
  bool mcp_no_auto_start = false;
  std::string goose_workspace;
  std::string goose_output;
  std::string package_root = ".";
  std::string package_binary;
  std::string package_output;
  std::string help_topic;

  // One entry for the program itself and one for each subcommand added through add_subcommand, all
  // writing to the same `home` string.
  std::vector<CLI::Option*> home_options;
  std::vector<CLI::App*> subcommands;  // in definition order, matching Command's alternatives
  CLI::App* help = nullptr;
  // Kept for their count(), which tells an option that was not given from one given an empty
  // value; the bound string alone cannot.
  CLI::Option* mcp_workspace_option = nullptr;
  CLI::Option* package_binary_option = nullptr;
};

namespace {

void add_home_option(CLI::App& app, CliValues& values) {
  values.home_options.push_back(app.add_option("--home", values.home)->type_name("HOME"));
}

// The position at which a subcommand is pushed here becomes the index that command_of switches on,
// so adding one in the middle shifts every later case.
CLI::App* add_subcommand(CLI::App& app, CliValues& values, const char* name, const char* about) {
  CLI::App* sub = app.add_subcommand(name, about);
  // --home is global: accepted after the subcommand name as well as before it.
  add_home_option(*sub, values);
  values.subcommands.push_back(sub);
  return sub;
}

// The operations the daemon answers itself, before any reaches the dispatcher.
struct DaemonOperation {
  std::string_view name;
  std::string_view summary;
};
constexpr DaemonOperation DAEMON_OPERATIONS[] = {
    {"maintenance_status", "The state of database compaction: ready, compacting or error, with the last outcome."},
    {"database_compact", "Compact the database file now; answers busy while another operation runs."},
    {"stop", "Stop the daemon after the requests in flight."},
};

// The first sentence of a tool description: its one line in the list.
std::string_view first_sentence(std::string_view text) {
  const std::size_t end = text.find(". ");
  return end == std::string_view::npos ? text : text.substr(0, end + 1);
}

// "  name  summary", the summary wrapped at `width` columns under its own first column.
void append_entry(std::string& out, std::string_view name, std::string_view summary) {
  constexpr std::size_t NAME_COLUMN = 2;
  constexpr std::size_t TEXT_COLUMN = 23;
  constexpr std::size_t WIDTH = 100;
  std::string line(NAME_COLUMN, ' ');
  line += name;
  // At least two blanks follow the name. "health" ends at column 8 and is padded to 23; a name of
  // 20 characters ends at 22, so its summary starts at 24 while wrapped lines still start at 23.
  line.resize(std::max(line.size() + 2, TEXT_COLUMN), ' ');
  bool first_word = true;
  while (!summary.empty()) {
    const std::size_t blank = summary.find(' ');
    const std::string_view word = summary.substr(0, blank);
    summary = blank == std::string_view::npos ? std::string_view{} : summary.substr(blank + 1);
    // The blank before the word counts too: with 90 columns used, a word of 9 makes exactly 100
    // and stays, one of 10 wraps. The first word of a line is never wrapped, so a word too long
    // for any line overflows instead of producing empty lines forever.
    if (!first_word && line.size() + 1 + word.size() > WIDTH) {
      out += line + "\n";
      line.assign(TEXT_COLUMN, ' ');
      first_word = true;
    }
    if (!first_word) line += ' ';
    line += word;
    first_word = false;
  }
  // The last line is still pending when the words run out; with an empty summary this writes the
  // padded name alone.
  out += line + "\n";
}

// The help of `call` names every operation a user can call, each with one line, from the
// dispatcher's table (for the names it answers) and the MCP catalogue (for the descriptions of
// the tools), so that nobody has to guess and no list here can drift from them.
std::string call_operations_help() {
  const std::vector<OperationName> dispatched = dispatcher_operations();
  auto answered = [&](std::string_view name) {
    return std::any_of(dispatched.begin(), dispatched.end(), [&](const OperationName& op) { return op.name == name; });
  };
  auto is_tool = [](std::string_view name) {
    const auto tools = tool_specs();
    return std::any_of(tools.begin(), tools.end(), [&](const ToolSpec& spec) { return spec.name == name; });
  };
  std::string text = "OPERATION names one of these; the arguments are one JSON object (--json).\n\n";
  text += "Operations that agents also reach as MCP tools (tool name \"";
  text += TOOL_PREFIX;
  text += "\" + operation):\n";
  for (const ToolSpec& spec : tool_specs()) {
    // A catalogue tool missing from the dispatcher's table is left out here, so this group lists
    // only names found in both.
    if (answered(spec.name)) append_entry(text, spec.name, first_sentence(spec.description));
  }
  text += "\nOperations that are not MCP tools, for a person at the command line:\n";
  for (const OperationName& op : dispatched) {
    // The complement of the group above: a dispatched name is listed here only if the catalogue
    // lacks it, so no dispatched operation appears in both groups.
    if (!is_tool(op.name)) append_entry(text, op.name, op.summary);
  }
  for (const DaemonOperation& op : DAEMON_OPERATIONS) append_entry(text, op.name, op.summary);
  text += "\n`trelm mcp` describes each tool's arguments (tools/list); the README shows task_set and\n";
  text += "package_configure.\n";
  text += "Example: trelm call health";
  return text;
}

// `index` is a position in values.subcommands: 0 is init, 4 is call, 10 is package, which falls to
// the default. Must run after parsing, since it reads the bound values and option counts.
Command command_of(std::size_t index, const CliValues& values) {
  switch (index) {
    case 0: return InitOptions{};
    case 1: return ServeOptions{};
    case 2: return StartOptions{};
    case 3: return StopOptions{};
    case 4: return values.call;
    case 5: {
      McpOptions mcp;
      // Without --workspace the optional stays unset, which leaves the bridge unbound, rather than
      // bound to an empty name.
      if (values.mcp_workspace_option->count() > 0) mcp.workspace = values.mcp_workspace;
      mcp.no_auto_start = values.mcp_no_auto_start;
      return mcp;
    }
    case 6: return HookOptions{};
    case 7: return GooseOptions{values.goose_workspace, values.goose_output};
    case 8: return DoctorOptions{};
    case 9: return CompactOptions{};
    default: {
      PackageOptions package;
      package.root = values.package_root;
      if (values.package_binary_option->count() > 0) package.binary = values.package_binary;
      package.output = values.package_output;
      return package;
    }
  }
}

}  // namespace

std::unique_ptr<CLI::App> build_cli_command(CliValues& values) {
  auto app = std::make_unique<CLI::App>(
      "Compressed virtual workspaces and MCP tools for coding agents", PROGRAM_NAME);
  app->set_version_flag("-V,--version", std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION);
  // Exactly one subcommand is required, so parse_cli can stop at the first one that was parsed.
  app->require_subcommand(1);
  add_home_option(*app, values);

  add_subcommand(*app, values, "init", "Create configuration without overwriting existing settings");
  add_subcommand(*app, values, "serve", "Run the database owner in the foreground");
  add_subcommand(*app, values, "start", "Start the database owner in the background");
  add_subcommand(*app, values, "stop", "Gracefully stop the database owner after in-flight work");

  CLI::App* call = add_subcommand(
      *app, values, "call",
      "Call an operation through the daemon. JSON may also be read from stdin with --json -");
  call->add_option("OPERATION", values.call.operation)->type_name("OPERATION")->required();
  call->add_option("--json", values.call.json)->type_name("JSON");
  // The text is built each time the definition is, even for runs that never print it, so the
  // tables it reads must be available before parsing.
  call->footer(call_operations_help());

  CLI::App* mcp = add_subcommand(
      *app, values, "mcp",
      "Serve MCP over stdio, starting the shared daemon if needed. Logs never go to stdout");
  values.mcp_workspace_option =
      mcp->add_option("--workspace", values.mcp_workspace)->type_name("WORKSPACE");
  // With the override disabled, --no-auto-start=false is refused, so the flag can only turn
  // starting off.
  mcp->add_flag("--no-auto-start", values.mcp_no_auto_start,
                "Require an already-running daemon; never launch one from this bridge")
      ->disable_flag_override();

  add_subcommand(*app, values, "hook", "Native Goose PreToolUse policy hook; reads JSON on stdin");

  CLI::App* goose = add_subcommand(
      *app, values, "goose",
      "Generate Goose config fragment, recipe, prompt and optional hook plugin");
  goose->add_option("--workspace", values.goose_workspace)->type_name("WORKSPACE")->required();
  goose->add_option("--output", values.goose_output)->type_name("OUTPUT")->required();

  add_subcommand(*app, values, "doctor", "Verify Git, configuration and daemon connectivity");
  add_subcommand(*app, values, "compact", "Compact the database, through the daemon when one runs, else directly");

  CLI::App* package = add_subcommand(
      *app, values, "package", "Create a source ZIP, optionally including a Windows PE executable");
  package->add_option("--root", values.package_root)->type_name("ROOT");
  values.package_binary_option = package->add_option("--binary", values.package_binary)->type_name("BINARY");
  package->add_option("--output", values.package_output)->type_name("OUTPUT")->required();

  // `help [COMMAND]` prints the program's or a subcommand's help.
  values.help = app->add_subcommand("help", "Print this message or the help of the given subcommand");
  values.help->add_option("COMMAND", values.help_topic)->type_name("COMMAND");
  return app;
}

ParseOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Declared before the App so that it is destroyed after it.
  CliValues values;
  std::unique_ptr<CLI::App> app = build_cli_command(values);
  if (args.empty()) {
    err << app->help();
    return {std::nullopt, 2};
  }
  // Name an unknown subcommand plainly; the parser would only say that a subcommand is missing.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The value of --home is a plain word and would otherwise be taken for the subcommand: in
    // "--home data init", "data" is stepped over and "init" is checked. The form --home=data is
    // one argument and is skipped as an option. If the value is missing, the loop just ends and
    // the parser reports it.
    if (args[i] == "--home") {
      ++i;  // its value
      continue;
    }
    if (args[i].starts_with("-")) continue;
    bool known = args[i] == "help";
    for (CLI::App* sub : values.subcommands) known = known || sub->get_name() == args[i];
    if (!known) {
      err << "unrecognized subcommand '" << args[i] << "'\nRun with --help for more information.\n";
      return {std::nullopt, 2};
    }
    // Only the first plain word is checked; later ones are operands such as OPERATION or a help
    // topic.
    break;
  }
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version by throwing as well, with a success code, so the code
    // separates them from real usage errors.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app->exit(e, out, err);  // --help or --version
      return {std::nullopt, 0};
    }
    // Both streams are `err`, so nothing about a usage error reaches `out`. CLI11's own error
    // codes are replaced by the single status 2.
    app->exit(e, err, err);
    return {std::nullopt, 2};
  }

  if (values.help->parsed()) {
    if (values.help_topic.empty()) {
      // app->help() would describe the selected `help` subcommand itself.
      out << app->get_formatter()->make_help(app.get(), PROGRAM_NAME, CLI::AppFormatMode::Normal);
      return {std::nullopt, 0};
    }
    for (CLI::App* sub : values.subcommands) {
      if (sub->get_name() == values.help_topic) {
        // Passing the program name makes the usage line read "trelm call" rather than "call".
        out << sub->help(PROGRAM_NAME);
        return {std::nullopt, 0};
      }
    }
    err << "unrecognized subcommand '" << values.help_topic << "'\n";
    return {std::nullopt, 2};
  }

  // InitOptions only fills the variant for now; `parsed` is returned solely after command_of has
  // replaced it.
  ParsedCli parsed{std::nullopt, InitOptions{}};
  for (CLI::Option* home : values.home_options) {
    // Whichever --home was used, before or after the subcommand, the value is in the shared
    // string; the loop only finds out whether one was given.
    if (home->count() > 0) parsed.home = values.home;
  }
  for (std::size_t i = 0; i < values.subcommands.size(); ++i) {
    if (values.subcommands[i]->parsed()) {
      parsed.command = command_of(i, values);
      return {std::move(parsed), 0};
    }
  }
  // require_subcommand makes this unreachable; fail as a usage error rather than run anything.
  err << "a subcommand is required\n";
  return {std::nullopt, 2};
}

// The last fallback is relative to the current directory, so commands run from different
// directories would then use different homes and not find each other's daemon.
std::filesystem::path resolve_home(const std::optional<std::string>& home_option) {
  if (home_option) return std::filesystem::path(*home_option);
  if (auto data = platform::local_data_dir()) return *data / PROGRAM_NAME;
  return std::filesystem::path(".") / PROGRAM_NAME;
}

Status run_cli(const std::vector<std::string>& args, int& exit_status) {
  ParseOutcome outcome = parse_cli(args, std::cout, std::cerr);
  std::cout.flush();
  exit_status = outcome.exit_status;
  // Help, version and usage errors end here as a success Status, their text already written; the
  // real outcome is in exit_status, so cli_main adds no error line.
  if (!outcome.parsed) return {};
  // An empty path joined with a file name is relative to the current directory, so it is refused
  // before any command can create or open files there. This is a failed command, status 1, not a
  // usage error.
  if (outcome.parsed->home && outcome.parsed->home->empty()) {
    return fail("the home directory given with --home must not be empty");
  }
  std::filesystem::path home = resolve_home(outcome.parsed->home);
  return run_command(home, outcome.parsed->command);
}

int cli_main(int argc, char** argv) {
  // A closed pipe must surface as a failed write, not end the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int exit_status = 0;
  Status status = run_cli(args, exit_status);
  if (!status) {
    // Output already buffered goes out before the error line, which keeps the two in order when
    // both streams share one destination.
    std::fflush(stdout);
    std::string line = "trelm: " + status.error().to_string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // A failed command is 1 whatever exit_status holds, which is still 0 from the successful
    // parse.
    return 1;
  }
  return exit_status;
}

}  // namespace trelm
