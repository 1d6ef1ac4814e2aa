// A data-entry form for tests of the base form: controls go into pnBaseMain, one under the
// other, in the order (and tab order) they are added.
#pragma once

#include "uFBaseForm.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>

namespace testing_support {

class TEntryForm : public TFBaseForm {
public:
    explicit TEntryForm(vcl::TComponent *owner = nullptr, const QString &name = QStringLiteral("EntryForm"))
        : TFBaseForm(owner, name)
    {
        layout = new QVBoxLayout(pnBaseMain);
    }
    template <class T>
    T *add(const QString &name)
    {
        T *c = new T(this, pnBaseMain);
        c->SetName(name);
        layout->addWidget(c);
        return c;
    }
    QVBoxLayout *layout;
};

// Shows a window and waits until it is the active one.
inline void showActive(QWidget *w)
{
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

} // namespace testing_support
