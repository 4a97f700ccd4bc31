#pragma once

#include <QString>
#include <QStringList>
#include <functional>

struct DisplayConfig;

// The display's command line. Without options it runs; --help, --version and --check-config
// answer and exit without a display. The toolkit's own options (-platform xcb, -display :1, ...)
// pass through to it; any other option or argument is refused (exit status 2).
struct CommandLine
{
    enum class Action { Run, Help, Version, CheckConfig, Refuse };

    Action action = Action::Run;
    // --check-config=FILE: the file to check; empty: the one the display would read.
    QString configFile;
    // The arguments refused, as given.
    QStringList refused;

    // arguments: the command line without the program's name.
    static CommandLine parse(const QStringList &arguments);

    // The one line that refuses them: "queue-display: unknown option '--fast'; see queue-display --help".
    QString refusalLine() const;

    // The text of --help: the options, where the configuration is read from (searchPaths, in
    // order), every setting with its default and the documentation.
    static QString helpText(const QStringList &searchPaths);

    // --check-config: reads file (empty: the first of searchPaths that exists) as the display
    // would, and writes to out one line for each unknown key and invalid value (the warnings of the
    // diagnostic log's configuration category, and what moreChecks finds in the values read: the
    // checks of the parts that take a value apart themselves), then a last line with their count.
    // Returns the exit status: 0 with none, 1 with any, or when file does not exist.
    using MoreChecks = std::function<QStringList(const DisplayConfig &config)>;
    static int checkConfig(const QString &file, const QStringList &searchPaths, QString *out,
                           const MoreChecks &moreChecks = {});
};
