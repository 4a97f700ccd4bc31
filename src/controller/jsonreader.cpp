/*
 * Looks up keys in server records and cuts oversized values down to a limit. Lookups on JSON
 * records go through find(), whose nullptr becomes one shared null in value(), and text() and
 * textForm() build on that; the overloads for announcement entries rely on the entry's own
 * operator[]. boundTexts() changes a record in place and reports each cut to a TextCuts, which
 * groups them by key for summary().
 */
#include "controller/jsonreader.h"

#include "controller/jsontext.h"

#include <QStringList>
#include <algorithm>

namespace jsonreader {
namespace {
// One null for the whole run of the program, so that value() can return a reference even when
// there is nothing to refer to.
const Json &null()
{
    static const Json value;
    return value;
}

const std::string *textOf(const Json &value)
{
    return value.is_string() ? &value.get_ref<const std::string &>() : nullptr;
}
} // namespace

// The pointer leads into record itself, so it stays good only while record lives and no keys are
// added to it or removed.
const Json *find(const Json &record, std::string_view key)
{
    if (!record.is_object())
        return nullptr;
    const auto found = record.find(key);
    return found != record.end() ? &*found : nullptr;
}

const Json &value(const Json &record, std::string_view key)
{
    const Json *found = find(record, key);
    return found ? *found : null();
}

const Json &value(const AnnouncementEntry &record, std::string_view key)
{
    return record[key];
}

const std::string *text(const Json &record, std::string_view key)
{
    return textOf(value(record, key));
}

const std::string *text(const AnnouncementEntry &record, std::string_view key)
{
    return textOf(record[key]);
}

QString textForm(const Json &record, std::string_view key)
{
    return jsontext::textForm(value(record, key));
}

QString textForm(const AnnouncementEntry &record, std::string_view key)
{
    return jsontext::textForm(record[key]);
}

// A new key starts at zero, so the two updates below serve first and later cuts alike: lengths 300
// and then 200 give a count of 2 and a longest of 300.
void TextCuts::note(std::string_view key, size_t length)
{
    auto found = std::find_if(m_keys.begin(), m_keys.end(), [key](const Key &k) { return k.name == key; });
    if (found == m_keys.end())
        found = m_keys.insert(m_keys.end(), Key{std::string(key), 0, 0});
    ++found->count;
    found->longest = std::max(found->longest, length);
}

QString TextCuts::summary() const
{
    QStringList parts;
    for (const Key &key : m_keys)
        parts << (key.count == 1 ? QStringLiteral("\"%1\" (1 text of %2 characters)")
                                       .arg(QString::fromStdString(key.name))
                                       .arg(key.longest)
                                 : QStringLiteral("\"%1\" (%2 texts, the longest %3 characters)")
                                       .arg(QString::fromStdString(key.name))
                                       .arg(key.count)
                                       .arg(key.longest));
    return parts.join(QStringLiteral(", "));
}

void boundTexts(Json &record, std::initializer_list<std::string_view> keys, size_t maxCharacters,
                bool textForms, TextCuts &cuts)
{
    if (!record.is_object())
        return;
    for (const std::string_view key : keys) {
        const auto found = record.find(key);
        if (found == record.end())
            continue;
        Json &value = *found;
        if (value.is_string()) {
            auto &text = value.get_ref<std::string &>();
            const size_t kept = jsontext::utf8PrefixBytes(text, maxCharacters);
            if (kept == text.size())
                continue;
            // Measured before the assignment below, which replaces the text being counted.
            cuts.note(key, jsontext::utf8Length(text));
            // A text of its own, so that the bytes beyond the cut are given back at once.
            value = text.substr(0, kept);
        } else if (textForms && (value.is_array() || value.is_object())) {
            // Its texts bounded first, so that the text form of an ordinary value is checked cheaply:
            // a text cut there makes the form longer than the limit as well.
            if (jsontext::utf8Length(jsontext::compactText(value, maxCharacters)) <= maxCharacters)
                continue;
            // Written again without a limit, since the form checked above may hold shortened
            // texts. With a limit of 5, [1,2,3] has 7 characters and becomes the text [1,2, which
            // is no longer JSON.
            std::string form = jsontext::compactText(value);
            cuts.note(key, jsontext::utf8Length(form));
            form.resize(jsontext::utf8PrefixBytes(form, maxCharacters));
            form.shrink_to_fit();
            value = std::move(form);
        }
    }
}

} // namespace jsonreader
