#include "front/cli.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "front/catalogue.hpp"
#include "platform/home.hpp"

namespace trelm {

struct CliValues {
  std::string home;
  CallOptions call;
  std::string mcp_workspace;
  bool mcp_no_auto_start = false;
  std::string goose_workspace;
  std::string goose_output;
  std::string package_root = ".";
  std::string package_binary;
  std::string package_output;
  std::string help_topic;

  std::vector<CLI::Option*> home_options;
  std::vector<CLI::App*> subcommands;  // in definition order, matching Command's alternatives
  CLI::App* help = nullptr;
  CLI::Option* mcp_workspace_option = nullptr;
  CLI::Option* package_binary_option = nullptr;
};

namespace {

void add_home_option(CLI::App& app, CliValues& values) {
  values.home_options.push_back(app.add_option("--home", values.home)->type_name("HOME"));
}

CLI::App* add_subcommand(CLI::App& app, CliValues& values, const char* name, const char* about) {
  CLI::App* sub = app.add_subcommand(name, about);
  // --home is global: accepted after the subcommand name as well as before it.
  add_home_option(*sub, values);
  values.subcommands.push_back(sub);
  return sub;
}

// Names laid out as lines of at most `width` characters, each indented by two blanks.
std::string wrapped_names(const std::vector<std::string_view>& names, std::size_t width) {
  std::string out;
  std::string line = " ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string item = std::string(names[i]) + (i + 1 < names.size() ? "," : "");
    if (line.size() + 1 + item.size() > width && line.size() > 1) {
      out += line + "\n";
      line = " ";
    }
    line += " " + item;
  }
  return out + line + "\n";
}

// The help of `call` names the operations a user can call, so that nobody has to guess: the
// daemon's own and, from the MCP catalogue, every tool's operation.
std::string call_operations_help() {
  std::vector<std::string_view> tools;
  for (const ToolSpec& spec : tool_specs()) tools.push_back(spec.name);
  std::string text = "Operations of the daemon itself:\n";
  text += wrapped_names({"health", "maintenance_status", "database_compact", "stop"}, 96);
  text += "Operations that agents reach as MCP tools (the tool name without \"";
  text += TOOL_PREFIX;
  text += "\"):\n";
  text += wrapped_names(tools, 96);
  text += "Arguments are one JSON object; `trelm mcp` describes each tool's arguments (tools/list).\n";
  text += "Example: trelm call health";
  return text;
}

Command command_of(std::size_t index, const CliValues& values) {
  switch (index) {
    case 0: return InitOptions{};
    case 1: return ServeOptions{};
    case 2: return StartOptions{};
    case 3: return StopOptions{};
    case 4: return values.call;
    case 5: {
      McpOptions mcp;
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
  call->footer(call_operations_help());

  CLI::App* mcp = add_subcommand(
      *app, values, "mcp",
      "Serve MCP over stdio, starting the shared daemon if needed. Logs never go to stdout");
  values.mcp_workspace_option =
      mcp->add_option("--workspace", values.mcp_workspace)->type_name("WORKSPACE");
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
  add_subcommand(*app, values, "compact", "Compact the database; daemon must be stopped");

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
  CliValues values;
  std::unique_ptr<CLI::App> app = build_cli_command(values);
  if (args.empty()) {
    err << app->help();
    return {std::nullopt, 2};
  }
  // Name an unknown subcommand plainly; the parser would only say that a subcommand is missing.
  for (std::size_t i = 0; i < args.size(); ++i) {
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
    break;
  }
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app->exit(e, out, err);  // --help or --version
      return {std::nullopt, 0};
    }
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
        out << sub->help(PROGRAM_NAME);
        return {std::nullopt, 0};
      }
    }
    err << "unrecognized subcommand '" << values.help_topic << "'\n";
    return {std::nullopt, 2};
  }

  ParsedCli parsed{std::nullopt, InitOptions{}};
  for (CLI::Option* home : values.home_options) {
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

std::filesystem::path resolve_home(const std::optional<std::string>& home_option) {
  if (home_option) return std::filesystem::path(*home_option);
  if (auto data = platform::local_data_dir()) return *data / PROGRAM_NAME;
  return std::filesystem::path(".") / PROGRAM_NAME;
}

Status run_cli(const std::vector<std::string>& args, int& exit_status) {
  ParseOutcome outcome = parse_cli(args, std::cout, std::cerr);
  std::cout.flush();
  exit_status = outcome.exit_status;
  if (!outcome.parsed) return {};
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
    std::fflush(stdout);
    std::string line = "trelm: " + status.error().to_string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return exit_status;
}

}  // namespace trelm
