// The in-memory table under the export: record order, pending inserts, field conversions.
#include "vcl/widgets/DB.h"
#include "vcl/widgets/Dialogs.h"

#include <gtest/gtest.h>

using namespace vcl;

namespace {

// Collects the first field of every record, from First to Eof, moving the data set's cursor as it
// goes.
QStringList names(TDataSet &ds)
{
    QStringList out;
    for (ds.First(); !ds.Eof(); ds.Next()) out << ds.Fields(0)->AsString();
    return out;
}

} // namespace

TEST(MemoryDataTest, InsertGoesBeforeTheCurrentRecordAppendAfterTheLast)
{
    TJvMemoryData table(nullptr);
    table.FieldDefs().Add("Nombre", ftString, 4);
    table.FieldDefs().Add("Importe", ftFloat);
    table.Open();
    for (const char *n : {"c", "b", "a"}) { // walking backwards gives the source order
        table.Insert();
        table.Fields(0)->SetAsString(n);
    }
    // Two records are stored while the third is still being edited.
    EXPECT_EQ(table.State(), dsInsert); // the last one is still pending
    EXPECT_EQ(table.RecordCount(), 2);
    // The display rows include the pending one and show it first, since it went in before the
    // current record.
    EXPECT_EQ(table.displayRowCount(), 3);
    EXPECT_EQ(table.displayValue(0, 0), QVariant(QStringLiteral("a")));
    table.Append();
    table.Fields(0)->SetAsString("zeta-long");
    table.Post();
    // Field size 4 cuts zeta-long to zeta, and Append places it after c.
    EXPECT_EQ(names(table), QStringList({"a", "b", "c", "zeta"})); // cut to the field size
}

TEST(MemoryDataTest, FieldConversions)
{
    TJvMemoryData table(nullptr);
    table.FieldDefs().Add("Texto", ftString);
    table.FieldDefs().Add("Numero", ftFloat);
    table.Open();
    EXPECT_THROW(table.Fields(0)->SetAsString("x"), EDatabaseError); // not inserting
    table.Append();
    table.Fields(0)->SetAsFloat(1e20);
    table.Fields(1)->SetAsFloat(2.5);
    // A float written to a string field takes exponent form, so 1e20 becomes 1E20.
    EXPECT_EQ(table.Fields(0)->AsString(), QStringLiteral("1E20"));
    // A failed conversion raises EConvertError and leaves the earlier 2.5 in place.
    EXPECT_THROW(table.Fields(1)->SetAsString("dos"), rtl::EConvertError);
    EXPECT_DOUBLE_EQ(table.Fields(1)->AsFloat(), 2.5);
    EXPECT_THROW(table.FieldByName("Otro"), EDatabaseError);
}

TEST(DialogSeamTest, AnAnswererRepliesInsteadOfAMessageBox)
{
    TDialogRequest seen;
    // The answerer sees caption and flags, and its return value stands as the MessageBox result.
    // Clearing it at the end brings back the normal dialog for later code.
    SetDialogAnswerer([&](const TDialogRequest &r) {
        seen = r;
        return IDNO;
    });
    EXPECT_EQ(MessageBox("¿Seguro?", "Confirmar", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(seen.Caption, QStringLiteral("Confirmar"));
    EXPECT_EQ(seen.Flags, unsigned(MB_YESNO | MB_ICONQUESTION));
    SetDialogAnswerer({});
}
