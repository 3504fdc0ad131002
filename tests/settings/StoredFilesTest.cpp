#include "SectionFixture.h"

#include "acquisition/Camera.h"
#include "platform/lentix/LentixSimulation.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"

#include <filesystem>
#include <functional>

// Settings files as the program has written them (tests/settings/fixtures): loading each
// and saving it again must give the very same bytes, so that files of installed systems
// survive any change to how the sections read and write them.
namespace
{
std::string FixturePath(const std::string& name)
{
    return (std::filesystem::path(QUORIX_SOURCE_DIR) / "tests" / "settings" / "fixtures" / name).string();
}

enum class Section
{
    Main,
    Camera,
    Kvr,
    Io,
    OpcUa,
    Processing,
    Recipe,
};

struct StoredFile
{
    const char* fixture;  // name in the fixtures folder
    const char* fileName; // name in the settings folder
    Section section;
    bool stepActive = false; // processing step 0 switched on, so that its plug-in is loaded
};

std::ostream& operator<<(std::ostream& out, const StoredFile& file)
{
    return out << file.fixture;
}

const StoredFile StoredFiles[] = {
    {"defaults.ini", "Quorix.ini", Section::Main},
    {"custom.ini", "Quorix.ini", Section::Main},
    {"defaults.camset", "default.camset", Section::Camera},
    {"custom.camset", "default.camset", Section::Camera},
    {"defaults.kvrset", "default.kvrset", Section::Kvr},
    {"custom.kvrset", "default.kvrset", Section::Kvr},
    {"defaults.ioset", "default.ioset", Section::Io},
    {"custom.ioset", "default.ioset", Section::Io},
    {"defaults.opcset", "default.opcset", Section::OpcUa},
    {"custom.opcset", "default.opcset", Section::OpcUa},
    {"defaults.procset", "process0.procset", Section::Processing},
    {"custom.procset", "process0.procset", Section::Processing, true},
    {"defaults.recipe", "default.recipe", Section::Recipe},
    {"custom.recipe", "default.recipe", Section::Recipe},
};

class StoredFileFixture : public SectionFixture, public ::testing::WithParamInterface<StoredFile>
{
  protected:
    StoredFileFixture()
    {
        // The peers the stored files were written with: an existing camera with the file's
        // GigE Vision sensor answering, plug-in back ends that declare the stored
        // parameters, and a camera AOI for the event AOI to live in.
        Camera::Instance();
        Lentix::Simulation::AddGigEDevice("192.168.1.9", LX_CAMERA_GIGE_2MC);
        processingBackEnd.declaredInit = {IntParameter("Threshold", 10), TextParameter("Label", "none"),
                                          RealParameter("Scale", 1.0, 0.0, 10.0)};
        processingBackEnd.declaredInput = {IntParameter("Size", 1, 0, 10000000000LL)};
        communicationBackEnd.declaredInit = {IntParameter("Port", 1)};
        communicationBackEnd.declaredPre = {IntParameter("DigitalInput0", 0, 0, 1)};
        communicationBackEnd.declaredPost = {TextParameter("Line", "")};
        Processing::Instance().SetBackEnd(SettingsBase::Cpp, &processingBackEnd);
        Communication::Instance().SetBackEnd(SettingsBase::Cpp, &communicationBackEnd);
        settings.camera.aoiRight.Set(639);
        settings.camera.aoiBottom.Set(479);
    }
    ~StoredFileFixture() override
    {
        Processing::Instance().SetBackEnd(SettingsBase::Cpp, nullptr);
        Communication::Instance().SetBackEnd(SettingsBase::Cpp, nullptr);
    }

    SettingsBase* SectionOf(Section section)
    {
        switch (section)
        {
        case Section::Camera:
            return &settings.camera;
        case Section::Kvr:
            return &settings.kvr;
        case Section::Io:
            return &settings.io;
        case Section::OpcUa:
            return &settings.opcUa;
        case Section::Processing:
            return &settings.processing[0];
        case Section::Recipe:
            return &settings.recipe;
        case Section::Main:
            break;
        }
        return nullptr;
    }

    DeclaringProcessingBackEnd processingBackEnd;
    DeclaringCommunicationBackEnd communicationBackEnd;
};

TEST_P(StoredFileFixture, LoadingAndSavingGivesTheSameBytes)
{
    const StoredFile& file = GetParam();
    const std::string stored = ReadWholeFile(FixturePath(file.fixture));
    ASSERT_FALSE(stored.empty()) << FixturePath(file.fixture);
    WriteSettingsFile(file.fileName, stored);
    settings.processing[0].active = file.stepActive;

    if (file.section == Section::Main)
    {
        // The main file needs no peers: an object of its own reads it.
        auto main = MakeSettings();
        ASSERT_TRUE(main->LoadMain());
        ASSERT_TRUE(main->SaveMain());
    }
    else
    {
        SettingsBase* section = SectionOf(file.section);
        // A processing step that is switched off reports false after applying its file.
        const bool loaded = section->Load();
        if (file.section != Section::Processing || file.stepActive)
        {
            EXPECT_TRUE(loaded);
        }
        ASSERT_TRUE(section->Save());
    }
    EXPECT_EQ(ReadSettingsFile(file.fileName), stored);
    EXPECT_EQ(CountLog("Error parsing"), 0) << AllLogText();
}

INSTANTIATE_TEST_SUITE_P(TodaysFiles, StoredFileFixture, ::testing::ValuesIn(StoredFiles));

using StoredSideFileFixture = SectionFixture;

TEST_F(StoredSideFileFixture, VideoIndexIsReadAndWrittenInItsOwnForm)
{
    const std::string stored = ReadWholeFile(FixturePath("kvr_index.json"));
    WriteSettingsFile(SettingsKvr::IndexFileName, stored);
    auto own = MakeSettings();
    own->kvr.ReadVideoIndex();
    ASSERT_EQ(own->kvr.videoCount.Value(), 42);
    // Writing advances the number; one step back gives the stored file again.
    own->kvr.videoCount.SetUnchecked(41);
    own->kvr.WriteVideoIndex();
    EXPECT_EQ(ReadSettingsFile(SettingsKvr::IndexFileName), stored);
}

TEST_F(StoredSideFileFixture, BufferFileGivesTheRingSizesAndTheQueueLength)
{
    // Never written by the program: only its reading is fixed.
    WriteSettingsFile(Settings::BufferFileName, ReadWholeFile(FixturePath("buffers.bufset")));
    auto own = MakeSettings();
    ASSERT_TRUE(own->LoadBufferSettings());
    EXPECT_TRUE(own->buffersFromFile.value);
    EXPECT_TRUE(own->queueFromFile.value);
    EXPECT_EQ(own->goodBufferCount.Value(), 25);
    EXPECT_EQ(own->badBufferCount.Value(), 40);
    EXPECT_EQ(own->queueLength.Value(), 12);
}
} // namespace
