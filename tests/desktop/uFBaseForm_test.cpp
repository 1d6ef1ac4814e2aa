// The base form driven by real key events on the offscreen platform.
#include "uFBaseForm.h"

#include "rtl/FormatSettings.h"
#include "rtl/IniFiles.h"
#include "support/EntryForm.h"
#include "support/Sandbox.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <sys/stat.h>

using namespace vcl;
using testing_support::showActive;
using testing_support::TEntryForm;

namespace {

// A button class of its own: Enter does not click it.
class TMyButton : public TButton {
public:
    using TButton::TButton;
    // Only the reported class name differs from TButton; the first case of
    // EnterOnEachKindOfControl expects Enter to move focus past this button without firing
    // OnClick, while a plain TButton is clicked and keeps focus.
    std::string ClassName() const override { return "TMyButton"; }
};

// Returns the widget that holds keyboard focus in the application, or null when none does; it is
// used both to aim key presses and to check where focus ended up.
QWidget *focused() { return QApplication::focusWidget(); }

void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // The key goes to whatever widget holds focus, so the form's key handling receives it the way
    // it would receive a typed key; the int is cast so that callers can pass stored Qt::Key
    // values.
    QTest::keyClick(focused(), Qt::Key(key), modifiers);
}

class BaseFormTest : public ::testing::Test {
protected:
    // Clears the application's OnMessage hook after each test, so that a hook left by a form of
    // one test, possibly already deleted, is not called during the next.
    void TearDown() override { Application()->OnMessage = {}; }
};

} // namespace

TEST_F(BaseFormTest, EnterOnEachKindOfControl)
{
    // MovesOn means focus goes to the edit added after the control; Stays means the control under
    // test keeps focus.
    enum Expect { MovesOn, Stays };
    struct Case {
        const char *name;
        // make builds the control on the form and may wire a handler that increments the counter
        // passed by reference; handlerCalls is how many increments the case expects after one
        // Enter.
        std::function<TControl *(TEntryForm &, int &handlerCalls)> make;
        Expect expect;
        int handlerCalls;
    };
    const std::vector<Case> cases = {
        {"derived button without action",
         [](TEntryForm &f, int &calls) {
             auto *b = f.add<TMyButton>("btnMine");
             b->OnClick = [&calls](TComponent *) { ++calls; };
             return b;
         },
         MovesOn, 0},
        {"TButton without action is clicked",
         [](TEntryForm &f, int &calls) {
             auto *b = f.add<TButton>("btnPlain");
             b->OnClick = [&calls](TComponent *) { ++calls; };
             return b;
         },
         Stays, 1},
        {"edit without handler", [](TEntryForm &f, int &) { return f.add<TEdit>("edName"); }, MovesOn, 0},
        {"edit with handler",
         [](TEntryForm &f, int &calls) {
             auto *e = f.add<TEdit>("edName");
             // Adds 1 only for VK_RETURN with a non-null sender and 100 for anything else, so an
             // expected count of 1 proves one call with those arguments; a second call would give
             // 101.
             e->OnKeyDown = [&calls](TComponent *s, WORD &key, TShiftState) { calls += (key == VK_RETURN && s) ? 1 : 100; };
             return e;
         },
         Stays, 1},
        {"memo", [](TEntryForm &f, int &) { return f.add<TMemo>("memNotes"); }, Stays, 0},
        {"string grid", [](TEntryForm &f, int &) { return f.add<TStringGrid>("sgData"); }, Stays, 0},
        {"list view without handler", [](TEntryForm &f, int &) { return f.add<TListView>("lvData"); }, Stays, 0},
        {"syntax editor edGridFilter with handler",
         [](TEntryForm &f, int &calls) {
             auto *s = f.add<TSynEdit>("edGridFilter");
             s->OnKeyDown = [&calls](TComponent *sender, WORD &key, TShiftState shift) {
                 // Here the expected call has a null sender and an empty shift state; any other
                 // call adds 100, so the count of 1 fails if the arguments differ or the handler
                 // runs twice.
                 calls += (key == VK_RETURN && !sender && shift == 0) ? 1 : 100;
             };
             return s;
         },
         Stays, 1},
        {"syntax editor of another name with handler",
         [](TEntryForm &f, int &calls) {
             auto *s = f.add<TSynEdit>("synScript");
             // Unlike the edGridFilter case, this handler expects a non-null sender, and the text
             // check further down expects the newline to be typed in.
             s->OnKeyDown = [&calls](TComponent *sender, WORD &, TShiftState) { calls += sender ? 1 : 100; };
             return s;
         },
         Stays, 1},
        {"control with an action executes it",
         [](TEntryForm &f, int &calls) {
             auto *b = f.add<TMyButton>("btnAction");
             // Created with the form as owner; the button's own OnClick is never set, so the
             // single expected increment can only come from OnExecute.
             auto *a = new TAction(&f);
             a->OnExecute = [&calls](TComponent *) { ++calls; };
             b->SetAction(a);
             return b;
         },
         Stays, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new form for each case keeps focus, handlers and component names from one case out of
        // the next; the unique_ptr deletes it at the end of the iteration.
        std::unique_ptr<TEntryForm> form(CreateForm<TEntryForm>());
        int calls = 0;
        TControl *control = c.make(*form, calls);
        // Added after the control under test, so it is next in tab order; MovesOn cases expect
        // focus to land here.
        auto *next = form->add<TEdit>("edNext");
        showActive(form.get());
        control->SetFocus();
        // ASSERT_EQ returns from the whole test, not just this case, if focus did not reach the
        // control, because the Enter checks below would otherwise test a different widget.
        ASSERT_EQ(focused(), control->widget());
        press(Qt::Key_Return);
        EXPECT_EQ(focused(), c.expect == MovesOn ? next->widget() : control->widget());
        EXPECT_EQ(calls, c.handlerCalls);
        // A memo keeps Enter as a line break, so after one press its text is exactly one newline.
        if (auto *memo = dynamic_cast<TMemo *>(control)) {
            EXPECT_EQ(memo->toPlainText(), QStringLiteral("\n"));
        }
        if (auto *syn = dynamic_cast<TSynEdit *>(control)) {
            // edGridFilter is expected to swallow Enter and stay empty, while a syntax editor of
            // any other name inserts a newline.
            EXPECT_EQ(syn->toPlainText(), syn->Name() == "edGridFilter" ? QString() : QStringLiteral("\n"));
        }
    }
}

TEST_F(BaseFormTest, EscapeGoesBackOrClosesAtTabOrderZero)
{
    std::unique_ptr<TEntryForm> form(CreateForm<TEntryForm>());
    auto *first = form->add<TEdit>("edFirst");
    auto *second = form->add<TEdit>("edSecond");
    second->SetText("texto");
    showActive(form.get());
    // Tab order follows the order of add, starting at 0; the two Escape presses below depend on
    // edFirst being at 0.
    EXPECT_EQ(first->TabOrder(), 0);
    EXPECT_EQ(second->TabOrder(), 1);

    second->SetFocus();
    // Escape from a control above tab order zero moves focus back to the previous control and
    // leaves the form open.
    press(Qt::Key_Escape);
    EXPECT_EQ(focused(), first->widget());
    EXPECT_EQ(second->selectedText(), QStringLiteral("texto")); // the edit that was left
    EXPECT_TRUE(form->isVisible());

    // Escape at tab order zero closes the form: it is hidden, FClosed is set and the modal result
    // is mrCancel.
    press(Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->FClosed);
    EXPECT_EQ(form->ModalResult(), mrCancel);
}

TEST_F(BaseFormTest, EndFocusesOkOrCloseOutsideEdits)
{
    struct Case {
        const char *name;
        bool inEdit;
        bool okUsable;
        const char *expected;
    };
    // expected names the control that should hold focus after End; "control" stands for the
    // control under test itself, meaning End stays inside an edit.
    for (const Case &c : {Case{"edit keeps End", true, true, "control"}, Case{"check box to OK", false, true, "btnOk"},
                          Case{"OK disabled: close", false, false, "btnClose"}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TEntryForm> form(CreateForm<TEntryForm>());
        TControl *control = c.inEdit ? static_cast<TControl *>(form->add<TEdit>("edOne"))
                                     : static_cast<TControl *>(form->add<TCheckBox>("chkOne"));
        // With acOk disabled, End from a non-edit control is expected to focus btnClose instead of
        // btnOk.
        form->acOk->SetEnabled(c.okUsable);
        showActive(form.get());
        control->SetFocus();
        press(Qt::Key_End);
        const QString expected = QString::fromLatin1(c.expected);
        // ControlOf maps the focused Qt widget back to its control, so that names can be compared.
        EXPECT_EQ(ControlOf(focused())->Name(), expected == "control" ? control->Name() : expected);
    }
}

TEST_F(BaseFormTest, DecimalKeysBecomeCommaOnlyWithDecimalPlaces)
{
    // The decimal separator is global state; it is put back to '.' at the end of the test so that
    // later tests see that value.
    rtl::FormatSettings().DecimalSeparator = QLatin1Char(',');
    struct Case {
        int places;
        Qt::KeyboardModifiers modifiers;
        WORD seen;
        const char *text;
    };
    // With decimal places, a period from either the main keyboard or the keypad reaches OnKeyDown
    // as VK_OEM_COMMA and types a comma; with zero places it stays VK_OEM_PERIOD and types
    // nothing, so 1 and 5 give "15".
    for (const Case &c : {Case{2, Qt::NoModifier, VK_OEM_COMMA, "1,5"}, Case{2, Qt::KeypadModifier, VK_OEM_COMMA, "1,5"},
                          Case{0, Qt::NoModifier, VK_OEM_PERIOD, "15"}}) {
        SCOPED_TRACE(c.places);
        std::unique_ptr<TEntryForm> form(CreateForm<TEntryForm>());
        auto *edit = form->add<TJvValidateEdit>("edImporte");
        edit->SetDecimalPlaces(c.places);
        WORD seen = 0;
        edit->OnKeyDown = [&](TComponent *, WORD &key, TShiftState) {
            // Digit keys are ignored, so seen holds only the code of the separator key.
            if (key != '1' && key != '5') seen = key;
        };
        showActive(form.get());
        edit->SetFocus();
        press(Qt::Key_1);
        press(Qt::Key_Period, c.modifiers);
        press(Qt::Key_5);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(edit->text(), QString::fromLatin1(c.text));
    }
    rtl::FormatSettings().DecimalSeparator = QLatin1Char('.');
}

TEST_F(BaseFormTest, F3ClicksTheSearchButtonAfterAnEdit)
{
    // Only with image index 97 is F3 expected to click btnBuscar, passing the edit as sender; with
    // 12 no click happens and sender stays null.
    for (int imageIndex : {97, 12}) {
        SCOPED_TRACE(imageIndex);
        std::unique_ptr<TEntryForm> form(CreateForm<TEntryForm>());
        auto *edit = form->add<TEdit>("edCliente");
        auto *search = form->add<TButton>("btnBuscar");
        search->SetImageIndex(imageIndex);
        search->SetTabStop(false); // the search needs no tab stop
        TComponent *sender = nullptr;
        search->OnClick = [&](TComponent *s) { sender = s; };
        showActive(form.get());
        edit->SetFocus();
        press(Qt::Key_F3);
        EXPECT_EQ(sender, imageIndex == 97 ? static_cast<TComponent *>(edit) : nullptr);
    }
}

TEST_F(BaseFormTest, PlusOfTheMainKeyboardBecomesKeypadPlus)
{
    struct Case {
        Qt::KeyboardModifiers modifiers;
        WORD seen;
    };
    // Plus without Shift is reported to OnKeyDown as VK_ADD, as from the keypad; with Shift it
    // stays VK_OEM_PLUS. Both cases type '+'.
    for (const Case &c : {Case{Qt::NoModifier, VK_ADD}, Case{Qt::ShiftModifier, VK_OEM_PLUS}}) {
        std::unique_ptr<TEntryForm> form(CreateForm<TEntryForm>());
        auto *edit = form->add<TEdit>("edCantidad");
        WORD seen = 0;
        edit->OnKeyDown = [&](TComponent *, WORD &key, TShiftState) { seen = key; };
        showActive(form.get());
        edit->SetFocus();
        press(Qt::Key_Plus, c.modifiers);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(edit->text(), QStringLiteral("+"));
    }
}

TEST_F(BaseFormTest, LettersNAndSSetACheckBoxFunctionKeysDoNot)
{
    std::unique_ptr<TEntryForm> form(CreateForm<TEntryForm>());
    auto *check = form->add<TCheckBox>("chkActivo");
    showActive(form.get());
    check->SetFocus();
    struct Case {
        int key;
        bool before;
        bool after;
    };
    // S checks and N unchecks the box; F5 is tried from both states, so a toggle or a forced value
    // would fail one of the two cases.
    for (const Case &c : {Case{Qt::Key_S, false, true}, Case{Qt::Key_N, true, false}, Case{Qt::Key_F5, false, false},
                          Case{Qt::Key_F5, true, true}}) {
        // The state is set directly before each press, so no case depends on the outcome of the
        // one before.
        check->SetChecked(c.before);
        press(c.key);
        EXPECT_EQ(check->Checked(), c.after) << c.key;
    }
}

TEST_F(BaseFormTest, LettersAreSwallowedInFloatColumnsOfAJvDBGrid)
{
    std::unique_ptr<TEntryForm> form(CreateForm<TEntryForm>());
    // The in-memory table gives the grid one string, one float and one currency column; the posted
    // row gives the grid a record to sit on.
    auto *table = new TJvMemoryData(form.get());
    table->FieldDefs().Add("Nombre", ftString, 20);
    table->FieldDefs().Add("Importe", ftFloat);
    table->FieldDefs().Add("Total", ftCurrency);
    table->Open();
    table->Append();
    table->Fields(0)->SetAsString("uno");
    table->Fields(1)->SetAsFloat(1.5);
    table->Post();
    auto *source = new TDataSource(form.get());
    source->SetDataSet(table);
    auto *grid = form->add<TJvDBGrid>("dbgDatos");
    grid->SetDataSource(source);
    std::vector<WORD> seen;
    grid->OnKeyDown = [&](TComponent *, WORD &key, TShiftState) { seen.push_back(key); };
    showActive(form.get());
    grid->SetFocus();
    struct Case {
        int column;
        Qt::KeyboardModifiers modifiers;
        bool reaches;
    };
    // Ctrl+C reaches OnKeyDown only in the string column 0; in the float column 1 and the currency
    // column 2, C is swallowed with Ctrl, with Shift or with no modifier.
    for (const Case &c : {Case{0, Qt::ControlModifier, true}, Case{1, Qt::ControlModifier, false},
                          Case{2, Qt::NoModifier, false}, Case{1, Qt::ShiftModifier, false}}) {
        seen.clear();
        grid->SetSelectedIndex(c.column);
        press(Qt::Key_C, c.modifiers);
        EXPECT_EQ(seen.size(), c.reaches ? 1u : 0u) << c.column;
    }
    seen.clear();
    // The last case left column 1 selected, so this digit is typed in the float column.
    press(Qt::Key_5); // digits still reach a float column
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(BaseFormTest, InstancesShareTheStoragePathUpToTheLastUnderscore)
{
    // The second form with the same name is renamed FIBBackup_1, yet both keep the path cut at the
    // last underscore; likewise "Form_Clientes_X" cut at its last underscore gives
    // "Form_Clientes\\".
    std::unique_ptr<TFBaseForm> first(CreateForm<TFBaseForm>(nullptr, QStringLiteral("FIBBackup")));
    std::unique_ptr<TFBaseForm> second(CreateForm<TFBaseForm>(nullptr, QStringLiteral("FIBBackup")));
    std::unique_ptr<TFBaseForm> own(CreateForm<TFBaseForm>(nullptr, QStringLiteral("Form_Clientes_X")));
    EXPECT_EQ(second->Name(), QStringLiteral("FIBBackup_1"));
    EXPECT_EQ(first->fsBaseForm->AppStoragePath(), QStringLiteral("FIBBackup\\"));
    EXPECT_EQ(second->fsBaseForm->AppStoragePath(), QStringLiteral("FIBBackup\\"));
    EXPECT_EQ(own->fsBaseForm->AppStoragePath(), QStringLiteral("Form_Clientes\\"));
}

TEST_F(BaseFormTest, PlacementIsStoredUnlessErased)
{
    const std::string dir = testing_support::MakeTempDir("placement");
    const QString ini = QString::fromStdString(dir + "/visual.ini");
    for (bool erase : {false, true}) {
        SCOPED_TRACE(erase);
        std::unique_ptr<TFBaseForm> form(CreateForm<TFBaseForm>(nullptr, QStringLiteral("FIBBackup")));
        // Points the form's placement storage at a file in a scratch folder, so no other settings
        // file is written.
        form->aifsBase->SetFileName(ini);
        showActive(form.get());
        form->resize(700, 500);
        if (erase) {
            // Update is called around Execute so that Enabled is recomputed: the erase action is
            // expected to be enabled before it runs and disabled once it has run.
            form->acEraseFSSections->Update();
            EXPECT_TRUE(form->acEraseFSSections->Enabled());
            form->acEraseFSSections->Execute();
            form->acEraseFSSections->Update();
            EXPECT_FALSE(form->acEraseFSSections->Enabled());
        }
        // Closing writes the placement: without erase the FIBBackup section holds Width 700; after
        // erase, no section is written.
        form->Close();
        rtl::TIniFile file(ini.toStdString());
        EXPECT_EQ(file.SectionExists("FIBBackup"), !erase);
        if (!erase) {
            EXPECT_EQ(file.ReadInteger("FIBBackup", "Width", 0), 700);
        }
    }
}

// Two forms open at once on one placement file, each with its own storage: closing one after
// the other keeps both placements.
TEST_F(BaseFormTest, FormsSharingAPlacementFileKeepEachOthersPlacement)
{
    const QString ini = QString::fromStdString(testing_support::MakeTempDir("placement") + "/visual.ini");
    std::unique_ptr<TFBaseForm> clientes(CreateForm<TFBaseForm>(nullptr, QStringLiteral("Clientes")));
    std::unique_ptr<TFBaseForm> ventas(CreateForm<TFBaseForm>(nullptr, QStringLiteral("Ventas")));
    for (TFBaseForm *form : {clientes.get(), ventas.get()}) {
        form->aifsBase->SetFileName(ini);
        showActive(form);
    }
    // Distinct widths let the checks tell the two sections apart after both closes have written
    // the same file.
    clientes->resize(610, 410);
    ventas->resize(620, 420);
    clientes->Close();
    ventas->Close();
    rtl::TIniFile file(ini.toStdString());
    EXPECT_EQ(file.ReadInteger("Clientes", "Width", 0), 610);
    EXPECT_EQ(file.ReadInteger("Ventas", "Width", 0), 620);
}

// A placement file that is no file to read (a FIFO planted at its name): the form opens and
// closes as without a file, a warning names the file and the reason, and nothing is kept.
TEST_F(BaseFormTest, PlacementFileThatCannotBeReadKeepsNothing)
{
    const std::string fifo = testing_support::MakeTempDir("placement") + "/visual.ini";
    // A FIFO at the ini path; opening a FIFO for reading blocks until a writer appears, so the
    // test finishing and the expected warning show that the form does not read it as a file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Static because the lambda must be captureless to convert to the QtMessageHandler function
    // pointer, so it can reach only a static list; it is cleared for each run.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type == QtWarningMsg) warnings << text;
    });
    std::unique_ptr<TFBaseForm> form(CreateForm<TFBaseForm>(nullptr, QStringLiteral("FIBBackup")));
    form->aifsBase->SetFileName(QString::fromStdString(fifo));
    showActive(form.get());
    form->resize(700, 500);
    form->Close();
    // The previous handler is restored right after Close, before the checks, so warnings from the
    // rest of the test are not captured.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.contains(QString::fromStdString("unable to read '" + fifo + "': it is not a regular file")))
        << warnings.join(QLatin1Char('\n')).toStdString();
    struct stat st {};
    // lstat does not follow links, so a regular file or a symlink put at the name would show up as
    // not being a FIFO.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)); // not replaced by a file
}

TEST_F(BaseFormTest, CloseResults)
{
    std::unique_ptr<TFBaseForm> form(CreateForm<TFBaseForm>(nullptr));
    showActive(form.get());
    // acOk hides the form, sets FClosed and sets the result mrOk.
    form->acOk->Execute();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->FClosed);
    EXPECT_EQ(form->ModalResult(), mrOk);

    // The close box after acOk: the result stays the last one the actions set.
    showActive(form.get());
    form->close();
    EXPECT_EQ(form->ModalResult(), mrOk);

    std::unique_ptr<TFBaseForm> fresh(CreateForm<TFBaseForm>(nullptr));
    showActive(fresh.get());
    // A form closed by its close box with no action run reports mrCancel, which matches the
    // initial FCloseResult checked in ConstructionSettings.
    fresh->close();
    EXPECT_EQ(fresh->ModalResult(), mrCancel);

    // Modal: acOk ends the modal loop with mrOk although Close sets mrCancel on the way.
    std::unique_ptr<TFBaseForm> modal(CreateForm<TFBaseForm>(nullptr));
    // Queued so that the action runs only after ShowModal has entered its event loop; a direct
    // call would run before the form is shown.
    QMetaObject::invokeMethod(modal.get(), [&] { modal->acOk->Execute(); }, Qt::QueuedConnection);
    EXPECT_EQ(modal->ShowModal(), mrOk);
    // The second modal run of the same form, ended by acClose, returns mrCancel, so the mrOk of
    // the first run does not carry over.
    QMetaObject::invokeMethod(modal.get(), [&] { modal->acClose->Execute(); }, Qt::QueuedConnection);
    EXPECT_EQ(modal->ShowModal(), mrCancel);
}

TEST_F(BaseFormTest, TabbedFormKeepsItsKeysWhileEmbedded)
{
    for (bool tabbed : {true, false}) {
        SCOPED_TRACE(tabbed);
        // A plain widget hosts the form as a child, so the form is embedded and, as checked below,
        // not active.
        QWidget host;
        auto *hostLayout = new QVBoxLayout(&host);
        std::unique_ptr<TEntryForm> form(CreateForm<TEntryForm>());
        auto *first = form->add<TEdit>("edFirst");
        auto *second = form->add<TEdit>("edSecond");
        // Set before embedding: a tabbed form still moves from the first edit to the second on
        // Enter; otherwise Enter leaves focus where it was.
        form->FTabbed = tabbed;
        form->SetParent(&host);
        hostLayout->addWidget(form.get());
        showActive(&host);
        EXPECT_FALSE(form->Active());
        EXPECT_EQ(form->Parent(), &host);
        first->SetFocus();
        press(Qt::Key_Return);
        EXPECT_EQ(focused(), tabbed ? second->widget() : first->widget());

        form->acClose->Update();
        form->acTabbedForm->Update();
        // While embedded, acClose is disabled only for a tabbed form, and acTabbedForm is disabled
        // either way; once unparented, acTabbedForm is enabled only for a tabbed form.
        EXPECT_EQ(form->acClose->Enabled(), !tabbed);
        EXPECT_FALSE(form->acTabbedForm->Enabled());
        form->SetParent(nullptr);
        form->acTabbedForm->Update();
        EXPECT_EQ(form->acTabbedForm->Enabled(), tabbed);
    }
}

TEST_F(BaseFormTest, NestedFormsRestoreEachOthersHooks)
{
    std::unique_ptr<TEntryForm> outer(CreateForm<TEntryForm>(nullptr, QStringLiteral("Outer")));
    showActive(outer.get());
    // Showing a form installs its own OnMessage hook, whose Data is the form itself.
    EXPECT_EQ(Application()->OnMessage.Data, outer.get());
    auto *inner = CreateForm<TEntryForm>(outer.get(), QStringLiteral("Inner"));
    showActive(inner);
    EXPECT_EQ(Application()->OnMessage.Data, inner);
    // The inner form keeps the hook it replaced in FOldAppMessage and puts it back on Close.
    EXPECT_EQ(inner->FOldAppMessage.Data, outer.get());
    inner->Close();
    EXPECT_EQ(Application()->OnMessage.Data, outer.get());

    showActive(inner);
    Application()->OnMessage = {}; // whatever happened meanwhile
    delete inner;                  // the owner's hook comes back
    EXPECT_EQ(Application()->OnMessage.Data, outer.get());

    // A hook whose form is gone is never called.
    auto *gone = CreateForm<TEntryForm>(nullptr, QStringLiteral("Gone"));
    showActive(gone);
    EXPECT_EQ(Application()->OnMessage.Data, gone);
    delete gone;
    // Gone has no owner, so deleting it leaves no hook at all, even though outer's hook was
    // installed when gone was shown.
    EXPECT_FALSE(Application()->OnMessage);
    showActive(outer.get());
    // A key sent to outer after gone's deletion goes through the application's message path; this
    // part passes if it completes, since there is no check after it.
    QTest::keyClick(outer.get(), Qt::Key_A);
}

TEST_F(BaseFormTest, ConstructionSettings)
{
    struct TNoTaskBar : TFBaseForm {
        // Setting FAppWindow to false in the subclass makes the form a Qt::Dialog, while the
        // default gives Qt::Window.
        TNoTaskBar() : TFBaseForm(nullptr, QStringLiteral("NoTaskBar")) { FAppWindow = false; }
    };
    std::unique_ptr<TFBaseForm> form(CreateForm<TFBaseForm>(nullptr));
    std::unique_ptr<TNoTaskBar> plain(CreateForm<TNoTaskBar>());
    EXPECT_EQ(form->windowType(), Qt::Window);
    EXPECT_EQ(plain->windowType(), Qt::Dialog);
    EXPECT_EQ(form->pnAPPColor->palette().color(QPalette::Window), QColor(0x08, 0x9E, 0x5F));
    EXPECT_EQ(form->FCloseResult, mrCancel);
    EXPECT_EQ(form->acOk->Caption(), QStringLiteral("&Aceptar"));
    EXPECT_EQ(form->acOk->ImageIndex(), 138);
    EXPECT_EQ(form->acExport->shortcut(), QKeySequence(QStringLiteral("Ctrl+Alt+E")));
    EXPECT_FALSE(form->btnClose->TabStop());
    EXPECT_EQ(form->btnOk->ImageIndex(), 138);
    showActive(form.get());
    EXPECT_EQ(form->lbBaseCaption->x(), form->imgBaseMain->x()); // no picture: caption moves left
}
