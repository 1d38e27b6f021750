// The main window through the widget layer's own interface only, the one app/ uses: no toolkit
// call, so that every back end answers these tests alike.

#include "app/Main.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kestrane {
namespace {

using app::TMainForm;
using testing::TempDir;

// Each test runs on a temporary directory of its own, made the process's current directory before
// the form is built, because the form takes its first directory from there.
class FormBehaviourTest : public ::testing::Test {
protected:
    FormBehaviourTest() : previous_(std::filesystem::current_path()) {
        // The folder of sub/deep.bmp is made before the file is written; for the plain names the
        // parent is the temporary directory itself and the call changes nothing.
        for (const char* name : {"sunset.bmp", "LOGO.BMP", "notes.txt", "sub/deep.bmp"}) {
            std::filesystem::create_directories((dir.Path() / name).parent_path());
            dir.Write(name, {'x'});
        }
        std::filesystem::current_path(dir.Path());
        form = std::make_unique<TMainForm>();
    }
    ~FormBehaviourTest() override {
        // The form goes while its directory is still the current one. The process then leaves that
        // directory before dir is destroyed, which happens after this body; the error_code
        // overload keeps a failed change from throwing out of the destructor.
        form.reset();
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }

    std::string Here() const { return testing::TextOf(dir.Path()); }

    TempDir dir;
    std::unique_ptr<TMainForm> form;

private:
    std::filesystem::path previous_;
};

TEST_F(FormBehaviourTest, StartsOnTheCurrentDirectoryWithTheBitmapMaskAndNothingSelected) {
    EXPECT_EQ(form->FileListBox->Directory(), Here());
    EXPECT_EQ(form->DirectoryListBox->Directory(), Here());
    EXPECT_EQ(form->FileListBox->Mask(), "*.bmp");
    EXPECT_EQ(form->FilterComboBox->Filter(), "Bitmap files (*.bmp)|*.bmp");
    EXPECT_EQ(form->FilterComboBox->Mask(), "*.bmp");
    EXPECT_EQ(form->FileListBox->FileName(), "");
    EXPECT_FALSE(form->BevelsCheck->Checked());
    EXPECT_EQ(form->OptimizeButton->ModalResult(), 0);
}

TEST_F(FormBehaviourTest, FileNameIsTheSelectedFileOfTheListsDirectory) {
    struct Case {
        const char* name;
        bool listed;
    };
    // LOGO.BMP fits the mask *.bmp, so letter case does not count; notes.txt exists but does not
    // fit, and missing.bmp fits but does not exist.
    const Case cases[] = {
        {"LOGO.BMP", true}, {"sunset.bmp", true}, {"notes.txt", false}, {"missing.bmp", false}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(form->FileListBox->SelectFile(test.name), test.listed);
        // When notes.txt fails, sunset.bmp is still selected from the case before, so the empty
        // name shows that a failed SelectFile clears the selection.
        EXPECT_EQ(form->FileListBox->FileName(), test.listed ? dir.File(test.name) : "");
    }
}

TEST_F(FormBehaviourTest, AnArgumentLeadsToItsFolderOrToItsFileSelected) {
    struct Case {
        std::vector<std::string> arguments;
        std::string directory;
        std::string fileName;
    };
    const Case cases[] = {
        {{dir.File("sub")}, dir.File("sub"), ""},
        {{dir.File("LOGO.BMP")}, Here(), dir.File("LOGO.BMP")},
        // The name as given; the one the list gives back has this system's separator.
        {{dir.File("sub/deep.bmp"), dir.File("LOGO.BMP")},
         dir.File("sub"),
         testing::TextOf(dir.Path() / "sub" / "deep.bmp")},
    };
    // One form takes the cases in turn: the second must lead back out of sub, and the third, with
    // two files, must follow the first of them.
    for (const Case& test : cases) {
        form->OpenArguments(test.arguments);
        EXPECT_EQ(form->DirectoryListBox->Directory(), test.directory);
        EXPECT_EQ(form->FileListBox->Directory(), test.directory);
        EXPECT_EQ(form->FileListBox->FileName(), test.fileName);
    }
}

TEST_F(FormBehaviourTest, RefreshListsAFileMadeMeanwhileAndKeepsTheSelection) {
    ASSERT_TRUE(form->FileListBox->SelectFile("sunset.bmp"));
    dir.Write("new.bmp", {'x'});
    form->Refresh();
    EXPECT_EQ(form->FileListBox->FileName(), dir.File("sunset.bmp"));
    EXPECT_TRUE(form->FileListBox->SelectFile("new.bmp"));
}

TEST_F(FormBehaviourTest, TheCheckBoxKeepsTheStateItIsGiven) {
    form->BevelsCheck->SetChecked(true);
    EXPECT_TRUE(form->BevelsCheck->Checked());
    form->BevelsCheck->SetState(platform::TCheckBoxState::cbGrayed);
    EXPECT_FALSE(form->BevelsCheck->Checked()) << "a greyed box reads as unchecked";
    form->BevelsCheck->SetChecked(false);
    EXPECT_FALSE(form->BevelsCheck->Checked());
}

} // namespace
} // namespace kestrane
