#pragma once

#include "video/cache/copyverifier.h"

#include <QStringList>
#include <memory>

// The build's own check of a file, noting each file it is asked about.
class NotingVerifier : public CopyVerifier
{
public:
    explicit NotingVerifier(QStringList *noted) : m_noted(noted), m_inner(CopyVerifier::make())
    {
        connect(m_inner.get(), &CopyVerifier::finished, this, &CopyVerifier::finished);
    }
    void verify(const QString &path, std::chrono::milliseconds limit) override
    {
        *m_noted << path;
        m_inner->verify(path, limit);
    }

private:
    QStringList *m_noted;
    std::unique_ptr<CopyVerifier> m_inner;
};
