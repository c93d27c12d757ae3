#include <usagelog/commandline.h>

#include <usagelog/exitcodes.h>

namespace usagelog {

std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv, std::ostream& out, std::ostream& err) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    return UsageError(app, e.what(), err);
  }
  return std::nullopt;
}

int UsageError(const CLI::App& app, const std::string& message, std::ostream& err) {
  const CLI::App* root = &app;
  while (root->get_parent() != nullptr) root = root->get_parent();
  err << root->get_name() << ": ";
  if (root != &app) err << app.get_name() << ": ";
  // The root's help shows the usage of the subcommand that was chosen, with
  // the program's name in front.
  err << message << "\n\n" << root->help();
  return kExitUsage;
}

}  // namespace usagelog
