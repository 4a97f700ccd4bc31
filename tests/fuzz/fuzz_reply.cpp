// libFuzzer target: a server reply from its bytes to the model. Decodes the body by a charset,
// parses it, takes it into the model as the settings, queue or acknowledgement reply, and reads
// the model back the way the screen and the announcement cycle do. Each value the reader takes is
// also checked against nlohmann's own parser of the same text (the same values of the same kinds,
// and no text taken that nlohmann refuses), and its compact text must read back as the same value;
// the text read where it stands (with room after it, as a reply body is read) must give the same
// value or the same failure as the text read in a copy.
//
// Input: one letter for the reply ('s' settings, 'q' queue, anything else the acknowledgement),
// one letter for the Content-Type ('u' charset=utf-8, 'l' latin1, 'a' us-ascii, 'x' an unknown
// charset, anything else no charset), then the body. Build and run: scripts/fuzz [seconds].
#include "controller/controller.h"
#include "controller/jsonparse.h"
#include "controller/jsonreader.h"
#include "controller/jsontext.h"
#include "controller/wire.h"
#include "platform/trace.h"

#include <QCoreApplication>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void discard(const QByteArray &) {}

[[noreturn]] void finding(const char *what, const std::string &text)
{
    std::fprintf(stderr, "fuzz_reply: %s\ntext: %.400s\n", what, text.c_str());
    std::abort();
}

// The kind of a value, with signed and unsigned integers told apart or not.
int kindOf(const nlohmann::ordered_json &value, bool signedness)
{
    if (!signedness && value.is_number_unsigned())
        return int(nlohmann::ordered_json::value_t::number_integer);
    return int(value.type());
}

// The same kinds all the way down (nlohmann's == counts 1 and 1.0 as equal). A text form tells no
// signed integer 0 (from "-0") from an unsigned one, so its reading back is checked without.
bool sameKinds(const nlohmann::ordered_json &a, const nlohmann::ordered_json &b, bool signedness = true)
{
    if (kindOf(a, signedness) != kindOf(b, signedness) || a.size() != b.size())
        return false;
    if (a.is_object()) {
        auto x = a.begin(), y = b.begin();
        for (; x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !sameKinds(*x, *y, signedness))
                return false;
    } else if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameKinds(a[i], b[i], signedness))
                return false;
    }
    return true;
}

// Our reader against nlohmann's. A NUL byte ends nlohmann's input where a token may begin, so texts
// with one are left out of the refusal check; texts nested beyond the limit are refused by design.
void compareWithNlohmann(const std::string &text, const nlohmann::ordered_json *ours, bool tooDeep)
{
    nlohmann::ordered_json theirs;
    bool theyTake = true;
    try {
        theirs = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception &) {
        theyTake = false;
    }
    if (ours) {
        if (!theyTake)
            finding("taken by our reader, refused by nlohmann", text);
        if (ours->dump() != theirs.dump() || !sameKinds(*ours, theirs))
            finding("a value other than nlohmann's", text);
    } else if (theyTake && !tooDeep && text.find('\0') == std::string::npos) {
        finding("refused by our reader, taken by nlohmann", text);
    }
}

// What the token list and the announcement cycle read of each entry.
size_t readBack(const Controller &model)
{
    size_t total = 0;
    for (const AnnouncementEntry &entry : model.announcementList()) {
        total += size_t(jsonreader::textForm(entry, "queue_token").size());
        total += size_t(jsonreader::textForm(entry, "cab_id").toUpper().size());
        if (const std::string *status = jsonreader::text(entry, "voice_status"))
            total += jsontext::parseWholeNumber(*status).value_or(0) % 5 == 0;
        for (const char *key : {"msg", "isSpeak", "queue_id"})
            if (const std::string *text = jsonreader::text(entry, key))
                total += text->size();
        total += jsontext::compactText(entry).size();
        total += entry.toJson().size();
    }
    if (!model.settingsList().empty())
        total +=
            size_t(jsontext::textForm(jsonreader::value(model.settingsList().front(), "BranchName")).size());
    return total;
}

Controller *g_model = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    trace::setSink(&discard);
    // One model for the whole run: each queue reply replaces the lists of the one before, as the
    // display's reloads do.
    g_model = new Controller(ServerLink{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const char kind = char(data[0]);
    QByteArray contentType;
    switch (char(data[1])) {
    case 'u':
        contentType = "application/json; charset=utf-8";
        break;
    case 'l':
        contentType = "application/json; charset=latin1";
        break;
    case 'a':
        contentType = "application/json; charset=us-ascii";
        break;
    case 'x':
        contentType = "application/json; charset=koi8-r";
        break;
    default:
        contentType = "application/json";
    }
    const QByteArray body(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));

    std::string text;
    try {
        text = wire::decodeBody(body, contentType);
    } catch (const wire::Failure &) {
        return 0;
    }

    // The text read where it stands, with bytes after it that would change the reading if they
    // were taken for part of it, as a reply body is read: the same value, or the same failure.
    std::string room = text;
    room.append(80, text.size() % 2 ? '9' : '"');
    std::string inPlace;
    try {
        inPlace = wire::parseJson(std::string_view(room.data(), text.size()), room.size()).dump();
    } catch (const wire::Failure &failure) {
        inPlace = std::string("refused: ") + failure.what();
    }

    nlohmann::ordered_json value;
    try {
        value = wire::parseJson(text);
    } catch (const wire::Failure &failure) {
        if (inPlace != std::string("refused: ") + failure.what())
            finding("read where it stands otherwise than in a copy", text);
        const bool tooDeep = std::strstr(failure.what(), "nested deeper") != nullptr;
        compareWithNlohmann(text, nullptr, tooDeep);
        return 0;
    }
    if (inPlace != value.dump())
        finding("read where it stands otherwise than in a copy", text);
    compareWithNlohmann(text, &value, false);
    // The compact text of the trace lines reads back as the same value, of the same kinds.
    const std::string compact = jsontext::compactText(value);
    const nlohmann::ordered_json back = nlohmann::ordered_json::parse(compact, nullptr, false);
    if (back.is_discarded() || back != value || !sameKinds(back, value, false))
        finding("a compact text that does not read back as its value", text);

    try {
        if (kind == 's') {
            g_model->takeSettingsReply(std::move(value));
        } else if (kind == 'q') {
            g_model->takeQueueReply(std::move(value), 0);
            if (g_model->announcementList().size() != 2 * g_model->queueList().size())
                finding("announcement entries are not two per queue entry", text);
        } else {
            const std::string line = jsontext::compactText(value);
            if (line.empty())
                finding("an empty text form", text);
        }
    } catch (const wire::Failure &) {
        // A reply of the wrong shape fails its load; what was taken before stays.
    }
    volatile size_t read = readBack(*g_model);
    (void)read;
    return 0;
}
