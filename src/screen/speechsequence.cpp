#include "screen/speechsequence.h"

#include "controller/controller.h"
#include "platform/speech/speechengine.h"
#include "platform/trace.h"
#include "screen/ownerguard.h"

#include <QPointer>
#include <exception>
#include <memory>
#include <stdexcept>

namespace {

// What became of the start of one call's utterance.
struct CallStart
{
    bool started = false;
    std::exception_ptr error; // setColor at the start failed
};

// The flags in list form: "[false, true]".
QString flagsText(const QList<bool> &flags)
{
    QString text = QStringLiteral("[");
    for (qsizetype i = 0; i < flags.size(); ++i) {
        if (i > 0)
            text += QStringLiteral(", ");
        text += flags[i] ? QStringLiteral("true") : QStringLiteral("false");
    }
    text += u']';
    return text;
}

} // namespace

SpeechSequence::SpeechSequence(ModelLookup model, QObject *parent)
    : QObject(parent), m_model(std::move(model))
{
}

// Defined here because the unique_ptr needs the complete SpeechEngine type, which the header only
// declares.
SpeechSequence::~SpeechSequence() = default;

void SpeechSequence::setEngine(std::unique_ptr<SpeechEngine> engine)
{
    m_engine = std::move(engine);
}

SpeechEngine &SpeechSequence::engineToUse() const
{
    if (!m_engine)
        throw std::runtime_error("_speak: the screen has no speech engine");
    return *m_engine;
}

Controller &SpeechSequence::modelToUse() const
{
    Controller *model = m_model ? m_model() : nullptr;
    if (!model)
        throw std::runtime_error("_speak: the screen has no model to read");
    return *model;
}

QCoro::Task<> SpeechSequence::speak(QString text, QString kind, qint64 index, QString languageFlag)
{
    // The texts are moved into the coroutine's own parameters, so they stay valid across its waits
    // after the caller has returned.
    return OwnerGuard::run(steps(std::move(text), std::move(kind), index, std::move(languageFlag)));
}

QCoro::Task<> SpeechSequence::applySettings(QString language)
{
    co_await OwnerGuard::wait(this, engineToUse().setVolume(m_options.volume));
    co_await OwnerGuard::wait(this, engineToUse().setPitch(m_pitch));
    // Read now: a settings load that has landed meanwhile sets the rate of this very utterance.
    co_await OwnerGuard::wait(this, engineToUse().setRate(modelToUse().speechRate()));
    co_await OwnerGuard::wait(this, engineToUse().awaitSpeakCompletion(true));
    co_await OwnerGuard::wait(this, engineToUse().setLanguage(language));
}

QCoro::Task<> SpeechSequence::steps(QString text, QString kind, qint64 index, QString languageFlag)
{
    trace::line(u"isspeaakkkk----", modelToUse().speechRate());

    if (languageFlag == u"0") {
        co_await applySettings(QStringLiteral("en-IN"));
        if (kind == u"init") {
            co_await OwnerGuard::wait(this, engineToUse().speak(text));
        } else {
            // The row lights when the call is heard: at the start of its sound on the engine.
            auto start = std::make_shared<CallStart>();
            CallOptions call;
            call.chime = m_options.callChime;
            call.started = [self = QPointer<SpeechSequence>(this), start, index] {
                start->started = true;
                if (!self)
                    return;
                try {
                    self->modelToUse().setColor(index, true);
                } catch (...) {
                    start->error = std::current_exception();
                }
            };
            co_await OwnerGuard::wait(this, engineToUse().speakCall(text, std::move(call)));
            if (start->error)
                std::rethrow_exception(start->error);
            // Answered without a sound (a long message that gave way): the flag is set now, before
            // the steps after the utterance, as it would have been at its start.
            if (!start->started)
                modelToUse().setColor(index, true);
            trace::line(u"ii-------", index);
            trace::line(u"zdsd----", flagsText(modelToUse().highlightFlags()));
            if (index % 2 != 0)
                modelToUse().setColor(index - 1, false);
        }
    }

    if (languageFlag == u"1") {
        co_await applySettings(QStringLiteral("ar-kw"));
        co_await OwnerGuard::wait(this, engineToUse().speak(text));
        modelToUse().setColor(index, true);
        trace::line(u"zdsd----", flagsText(modelToUse().highlightFlags()));
        if (index % 2 != 0)
            modelToUse().setColor(index - 1, false);
    }

    trace::line(u"text----", text);
}
