/*
 * Sorts the program's arguments into one action and produces the text that goes with it: the
 * refusal line, the help, or the findings of a configuration check. The help is built from
 * settings::table(), so it follows that table. The check reads the file through
 * DisplayConfig::fromFile() and gathers the warnings logged meanwhile, by way of a message handler
 * that shares two file-level pointers with checkConfig() and is installed only around that read.
 */
#include "platform/commandline.h"

#include "platform/config.h"
#include "platform/diaglog.h"
#include "platform/settingstable.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>

namespace {

// The toolkit's options that take a value (QGuiApplication reads them from argv), with one dash
// or two, and the ones that stand alone.
constexpr std::array kToolkitOptionsWithValue{
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
    "display",         "geometry",           "name",          "title",
    "visual",
};
constexpr std::array kToolkitFlags{"reverse", "nograb", "dograb", "sync"};

// The option's name without its dashes, when it is one of the toolkit's; empty otherwise.
template <size_t N> bool isOneOf(const QString &argument, const std::array<const char *, N> &names)
{
    // One or two leading dashes are dropped and the whole rest must equal a known name:
    // "-platform" and "--platform" match, a bare "platform" does not.
    QStringView name(argument);
    if (name.startsWith(u"--"))
        name = name.mid(2);
    else if (name.startsWith(u'-'))
        name = name.mid(1);
    else
        return false;
    for (const char *known : names)
        if (name == QLatin1String(known))
            return true;
    return false;
}

// text in lines of at most width columns, each indented by indent spaces.
QString wrapped(const QString &text, int indent, int width)
{
    QString out;
    QString line;
    for (const QString &word : text.split(u' ', Qt::SkipEmptyParts)) {
        // The 1 is the space before the word. With indent 6 and width 78, a line of 60 characters
        // still takes a word of 11 (6 + 60 + 1 + 11 = 78), while one of 12 starts a new line. A
        // word too long for any line is not split: it stands alone and runs past the width.
        if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
            out += QString(indent, u' ') + line + u'\n';
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // The loop writes a line out only when the next word does not fit, so the last one is still
    // pending here; a text without words gives an empty string.
    if (!line.isEmpty())
        out += QString(indent, u' ') + line + u'\n';
    return out;
}

} // namespace

CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine line;
    bool help = false;
    bool version = false;
    bool check = false;
    // Starts at index 0, so the list must come without the program's name, which would be refused
    // like any stray word.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == u"--help" || argument == u"-h") {
            help = true;
        } else if (argument == u"--version") {
            version = true;
        } else if (argument == u"--check-config") {
            check = true;
        } else if (argument.startsWith(u"--check-config=")) {
            check = true;
            // sizeof counts the terminating zero too: 16 - 1 = 15 characters are cut off, and the
            // file name is what remains.
            line.configFile = argument.mid(qsizetype(sizeof "--check-config=") - 1);
            // An empty name has to be refused here, because checkConfig() takes an empty file as
            // the request to search the usual paths.
            if (line.configFile.isEmpty())
                line.refused << argument;
        } else if (isOneOf(argument, kToolkitOptionsWithValue)) {
            // The value is skipped unread, so in "-platform --help" the second word is the
            // platform's value and no help is asked for.
            if (i + 1 < arguments.size())
                ++i; // its value
            else
                line.refused << argument;
        } else if (isOneOf(argument, kToolkitFlags) || argument.startsWith(u"-qmljsdebugger=")) {
            // the toolkit's
        } else {
            line.refused << argument;
        }
    }
    // One refused argument outweighs everything else, wherever it stands: "--help --bogus" is
    // refused. Then help goes before version, and version before the check. With none of these,
    // action keeps its initial value.
    if (!line.refused.isEmpty())
        line.action = Action::Refuse;
    else if (help)
        line.action = Action::Help;
    else if (version)
        line.action = Action::Version;
    else if (check)
        line.action = Action::CheckConfig;
    return line;
}

QString CommandLine::refusalLine() const
{
    QStringList quoted;
    for (const QString &argument : refused)
        quoted << u'\'' + argument + u'\'';
    // A single word without a dash turns the wording from options to arguments: "-x" with "foo"
    // gives "unknown arguments '-x', 'foo'".
    const bool options =
        std::all_of(refused.begin(), refused.end(), [](const QString &a) { return a.startsWith(u'-'); });
    const QString what =
        options ? (refused.size() == 1 ? QStringLiteral("unknown option") : QStringLiteral("unknown options"))
                : (refused.size() == 1 ? QStringLiteral("unknown argument")
                                       : QStringLiteral("unknown arguments"));
    return QStringLiteral("queue-display: %1 %2; see queue-display --help").arg(what, quoted.join(u", "));
}

QString CommandLine::helpText(const QStringList &searchPaths)
{
    QString text =
        QStringLiteral("Usage: queue-display [OPTION]\n"
                       "The waiting-room display of a clinic's queue: the called tokens and their rooms,\n"
                       "the branch name above a looping advertisement video, and the calls spoken in\n"
                       "English and Arabic. All its data comes from the clinic's web server\n"
                       "(serverBaseUrl).\n"
                       "\n"
                       "Options:\n"
                       "  --help               show this help and exit\n"
                       "  --version            show the version and exit\n"
                       "  --check-config       read the configuration as the display would, name every\n"
                       "                       unknown key and invalid value, and exit: 0 when there is\n"
                       "                       none, else 1\n"
                       "  --check-config=FILE  the same for FILE\n"
                       "The toolkit's own options pass through (-platform NAME, -display :N,\n"
                       "-qwindowgeometry WxH+X+Y). Any other option or argument is refused with exit\n"
                       "status 2.\n"
                       "\n"
                       "Configuration: the first of these files that exists (without one, the defaults):\n");
    for (const QString &path : searchPaths)
        text += QStringLiteral("  %1\n").arg(path);
    text +=
        QStringLiteral("\nSettings of config.ini (under [General], key=value; here with their defaults):\n");
    for (const settings::Entry &entry : settings::table()) {
        const QString range = entry.rangeText();
        // The three texts go in with one arg() call, which replaces all places at once, so a
        // percent sign with a digit in a default value is not taken for a place to fill.
        text += QStringLiteral("  %1=%2%3\n")
                    .arg(entry.name, entry.defaultText,
                         range.isEmpty() ? QString() : QStringLiteral("  (%1)").arg(range));
        text += wrapped(entry.description, 6, 78);
    }
    text +=
        QStringLiteral("\n"
                       "Exit status: 0 when the display was closed or a question answered, 1 when it\n"
                       "could not start (no display to show on) or --check-config found a problem, 2 for\n"
                       "a refused option.\n"
                       "\n"
                       "Documentation: man queue-display; the commented sample configuration\n"
                       "/usr/share/queue-display/config.ini.sample; /usr/share/doc/queue-display/.\n");
    return text;
}

namespace {
// The warnings of the configuration category while --check-config reads the file.
QStringList *g_problems = nullptr;
// Set by checkConfig(); receives the messages that noteProblem() does not keep.
QtMessageHandler g_previousHandler = nullptr;

void noteProblem(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // QtInfoMsg has the highest number of the message types, above the warnings and errors, so the
    // >= test alone would let it in. Categories are compared by their text, and a message without
    // one is passed on.
    if (g_problems && type >= QtWarningMsg && type != QtInfoMsg && context.category &&
        QLatin1String(context.category) == QLatin1String(lcConfig().categoryName()))
        g_problems->append(message);
    else if (g_previousHandler)
        g_previousHandler(type, context, message);
}
} // namespace

int CommandLine::checkConfig(const QString &file, const QStringList &searchPaths, QString *out,
                             const MoreChecks &moreChecks)
{
    QString path = file;
    if (path.isEmpty()) {
        for (const QString &candidate : searchPaths)
            if (QFileInfo::exists(candidate)) {
                // The first existing path decides; if it turns out to be unreadable, the check
                // fails below and later paths are not tried.
                path = candidate;
                break;
            }
        if (path.isEmpty()) {
            *out += QStringLiteral(
                        "queue-display: no config.ini found (looked for %1); the defaults are in use\n")
                        .arg(searchPaths.join(QStringLiteral(", ")));
            // Running on the defaults is no problem, so this gives 0, whereas a file named by the
            // caller that does not exist gives 1. moreChecks is not run in this case.
            return 0;
        }
    } else if (!QFileInfo::exists(path)) {
        *out += QStringLiteral("queue-display: %1: no such file\n").arg(path);
        return 1;
    }
    // Opened only to test that it can be read; this QFile lives no longer than the if statement,
    // so it is closed again before fromFile() runs. isFile() rules out directories.
    if (QFile file(path); !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        *out += QStringLiteral("queue-display: %1: not a file the display can read\n").arg(path);
        return 1;
    }
    QStringList problems;
    // The list is in place before the handler is installed, and the handler is taken out before
    // the pointer is cleared, so a configuration warning during the read always finds the list.
    g_problems = &problems;
    g_previousHandler = qInstallMessageHandler(&noteProblem);
    const DisplayConfig config = DisplayConfig::fromFile(path);
    qInstallMessageHandler(g_previousHandler);
    g_problems = nullptr;
    // The former handler is back by now: these checks report through the list they return, and
    // what they log is not counted.
    if (moreChecks)
        problems += moreChecks(config);
    for (const QString &problem : problems)
        *out += problem + u'\n';
    if (problems.isEmpty())
        *out += QStringLiteral("queue-display: %1: no unknown key and no invalid value\n").arg(path);
    else
        *out += QStringLiteral("queue-display: %1: %2 %3\n")
                    .arg(path, QString::number(problems.size()),
                         problems.size() == 1 ? QStringLiteral("problem") : QStringLiteral("problems"));
    // The exit status that the help text promises for --check-config.
    return problems.isEmpty() ? 0 : 1;
}
