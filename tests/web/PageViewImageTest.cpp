// The image and video browser's routes: listings, ring images written as files, names
// that stay inside their folder, renames that replace nothing unconfirmed, the ZIP of a
// selection, the processing run again on a stored image with inputs for that run only, and
// the conversion of a video into frames.
#include "DataApiFixture.h"

#include "acquisition/Dashcam.h"
#include "core/Mutex.h"
#include "core/ProgramRunner.h"
#include "core/ProgramTable.h"
#include "support/ParameterBuilders.h"
#include "web/pages/PageViewImage.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// A step with one input, "level", which it hands out as its output "seen" and records.
class InputStep : public ProcessingBase
{
  public:
    InputStep() { available = true; }

    bool Init(int, std::vector<ProcessParameter>&) override { return true; }
    // Declares "level" with the value 1 and the range 0 to 100. Tests rely on both: 1 is what a
    // run sees when the request's value is not applied, and 500 is out of range.
    bool SetProcedure(int, const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>& inputs,
                      std::vector<ProcessParameter>& outputs, std::string&) override
    {
        inputs = {IntParameter("level", 1, 0, 100)};
        outputs = {IntParameter("seen", 0, 0, 100)};
        return true;
    }
    bool Process(int, cv::Mat& image, std::vector<ProcessParameter>& inputs,
                 std::vector<ProcessParameter>& outputs) override
    {
        // The level and size are recorded before the throw below, so a test can tell what a
        // failing run was given.
        seenLevel = static_cast<int>(inputs.at(0).intValue);
        seenSize = image.size();
        outputs.at(0).intValue = seenLevel;
        if (throwing)
            throw std::runtime_error("step failed");
        return true;
    }

    // -1 lies outside the input's range and so means that the step has not run since the last
    // reset.
    int seenLevel = -1;
    cv::Size seenSize;
    bool throwing = false;
};

// The step is created once and not deleted, so the pointer handed to Processing stays valid after
// a test ends. Its fields outlive the test too, which is why UseInputStep resets them.
InputStep& TheInputStep()
{
    static InputStep* step = new InputStep;
    return *step;
}

// Fixture for the browser's routes. It runs a page of its own next to the built-in routes, with
// the video folder and the temporary folder inside the sandbox. Requests go through the server,
// and results are judged by the replies, the files on disk and the state of Camera and Processing.
class PageViewImageTest : public DataApiFixture
{
  protected:
    PageViewImageTest()
    {
        UseSmallVirtualCamera();
        temporary = sandbox.Path() + "tmp";
        fs::create_directories(temporary);
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null. An empty saved value therefore stands for "not set" in the destructor.
        savedTmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", temporary.c_str(), 1);
        ProgramTable::Override(Program::Zip, "/usr/bin/zip");
        settings.directoryVideo.value = videoFolder;
        fs::create_directories(videoFolder);
        // Called for its side effect of creating the camera, after the small virtual one was
        // chosen and before the routes are registered. Serving starts last, once the page exists.
        Camera::Instance();
        WebServer::Instance().RegisterBuiltInRoutes();
        viewImage = std::make_unique<PageViewImage>();
        Serve();
    }

    ~PageViewImageTest() override
    {
        // The server goes first. Changing the environment while another thread may read it is not
        // allowed, and the page is destroyed with the members after this body.
        serving.reset();
        if (savedTmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", savedTmpdir.c_str(), 1);
    }

    // Hides the base class's Post, which takes the body as text. Tests that need the raw reply
    // instead of parsed JSON call DataApiFixture::Post by its full name.
    Json::Value Post(const std::string& target, const Json::Value& body)
    {
        return PostJson(target, Json::FastWriter().write(body));
    }

    // The content is a run of the letter x, which will do for listings, renames and deletes but
    // not where an image header is read.
    void WriteFile(const std::string& path, size_t bytes) const
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    }

    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Starts from an array value, so even an empty list is sent as an array and not as null.
    static Json::Value Names(std::initializer_list<const char*> names)
    {
        Json::Value array(Json::arrayValue);
        for (const char* name : names)
            array.append(name);
        return array;
    }

    // Processing step 0 runs the input step.
    void UseInputStep()
    {
        Processing& processing = Processing::Instance();
        // The back end has to be in place before SetProcedure, which looks up "InputStep" and
        // fills the parameter lists, and InitStep follows that. The step's record is cleared last,
        // so that it holds just what the test itself causes.
        processing.SetBackEnd(1, &TheInputStep());
        settings.processing[0].mode.SetUnchecked(SettingsBase::Cpp);
        settings.processing[0].active = true;
        settings.processing[0].procedureName.value = "InputStep";
        ASSERT_TRUE(processing.SetProcedure(0, "InputStep", true));
        ASSERT_TRUE(processing.InitStep(0));
        TheInputStep().seenLevel = -1;
        TheInputStep().throwing = false;
    }

    // Reads the input as Processing keeps it, not as the step saw it. The two differ during a run
    // with the request's own inputs, and comparing them shows whether the old value came back.
    int Level()
    {
        return static_cast<int>(Processing::Instance().GetList(0, Processing::SelectorInput).at(0).intValue);
    }

    const std::string videoFolder = sandbox.Path() + "videos";
    std::string temporary;
    std::string savedTmpdir;
    std::unique_ptr<PageViewImage> viewImage;
};

TEST_F(PageViewImageTest, ListsImagesWithTheirSizeInKibibytesAndNullWhenThereAreNone)
{
    fs::create_directories(imageRoot + "/empty");
    Json::Value body;
    body["folder"] = "empty";
    EXPECT_TRUE(Post("/GetLoadImage", body)["files"].isNull());

    // The expected sizes follow from these: 1024 bytes give 2, a single byte gives 1 and an empty
    // file gives 0. The text file is not listed, and the rest are expected in name order.
    WriteFile(imageRoot + "/sizes/a.png", 1024);
    WriteFile(imageRoot + "/sizes/b.jpg", 1);
    WriteFile(imageRoot + "/sizes/c.bmp", 0);
    WriteFile(imageRoot + "/sizes/d.txt", 10);
    body["folder"] = "sizes";
    const Json::Value files = Post("/GetLoadImage", body)["files"];
    ASSERT_EQ(files.size(), 3u);
    const struct
    {
        const char* name;
        int size;
    } expected[] = {{"a.png", 2}, {"b.jpg", 1}, {"c.bmp", 0}};
    for (Json::ArrayIndex i = 0; i < 3; ++i)
    {
        EXPECT_EQ(files[i]["name"].asString(), expected[i].name);
        EXPECT_EQ(files[i]["size"].asInt(), expected[i].size);
        EXPECT_FALSE(files[i]["date"].asString().empty());
    }

    // A folder outside the image folder lists nothing, also through a link.
    fs::create_directories(sandbox.Path() + "outside");
    WriteFile(sandbox.Path() + "outside/secret.png", 10);
    // The link's own name lies inside the image folder and its target outside, so looking at the
    // text of the name is not enough to refuse it.
    fs::create_directory_symlink(sandbox.Path() + "outside", imageRoot + "/link");
    for (const char* folder : {"../outside", "/", "link", "sizes/../../outside", "missing"})
    {
        SCOPED_TRACE(folder);
        body["folder"] = folder;
        EXPECT_TRUE(Post("/GetLoadImage", body)["files"].isNull());
    }
}

TEST_F(PageViewImageTest, ImageFactsComeFromTheHeaderOfAFileInsideTheFolder)
{
    // cv::Mat takes rows before columns, so 30 by 40 is an image 40 wide and 30 high.
    cv::imwrite(imageRoot + "/a.png", cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3)));
    // This file exists but holds no image data, so being present in the folder is not enough to be
    // reported as an image.
    WriteFile(imageRoot + "/a.tif", 100);
    Json::Value body;
    body["file"] = "a.png";
    Json::Value reply = Post("/LoadImage", body);
    EXPECT_TRUE(reply["fileExists"].asBool());
    EXPECT_EQ(reply["image"]["name"].asString(), "/images/a.png");
    EXPECT_EQ(reply["image"]["width"].asInt(), 40);
    EXPECT_EQ(reply["image"]["height"].asInt(), 30);
    EXPECT_TRUE(reply["image"]["color"].asBool());
    EXPECT_FALSE(reply["date"].asString().empty());
    reply = Post("/GetImageInfo", body);
    EXPECT_TRUE(reply["exists"].asBool());
    EXPECT_EQ(reply["width"].asInt(), 40);

    for (const char* file : {"a.tif", "../images/a.png", "missing.png"})
    {
        SCOPED_TRACE(file);
        body["file"] = file;
        reply = Post("/LoadImage", body);
        EXPECT_FALSE(reply["fileExists"].asBool());
        EXPECT_EQ(reply["date"].asString(), "");
        EXPECT_FALSE(Post("/GetImageInfo", body)["exists"].asBool());
    }
    // A request without the "file" member is answered like one for a missing file.
    EXPECT_FALSE(Post("/LoadImage", Json::Value(Json::objectValue))["fileExists"].asBool());
}

TEST_F(PageViewImageTest, SaveBufferWritesEveryRingImageAsAPngOfTheRingsSize)
{
    UseTestStep();
    UseSoftwareTrigger();
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(controller.IsGrabbing());
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(Trigger(i));
    // Images are handled asynchronously after the trigger, so the test waits for the count before
    // it stops the camera; stopping earlier could lose some.
    ASSERT_TRUE(WaitFor([&] { return controller.GetGoodImageCount() == 3; }));
    controller.Stop();
    // A leftover of 5 bytes under a name the save will use. It must be replaced, since the loop
    // below reads it back as an image of full size.
    WriteFile(imageRoot + "/good001.png", 5);

    const Json::Value reply = Post("/SaveBuffer", Json::Value());
    EXPECT_EQ(reply["good"].asInt(), 3);
    EXPECT_EQ(reply["bad"].asInt(), 0);
    EXPECT_EQ(reply["folder"].asString(), imageRoot);
    for (const char* name : {"good000.png", "good001.png", "good002.png"})
    {
        SCOPED_TRACE(name);
        const cv::Mat image = cv::imread(imageRoot + "/" + name, cv::IMREAD_UNCHANGED);
        EXPECT_EQ(image.cols, controller.GetImageWidth());
        EXPECT_EQ(image.rows, controller.GetImageHeight());
    }
    // Numbering starts at 000, so three images end at 002. Without bad images no file with the
    // "bad" prefix appears.
    EXPECT_FALSE(fs::exists(imageRoot + "/good003.png"));
    EXPECT_FALSE(fs::exists(imageRoot + "/bad000.png"));

    Json::Value body;
    // True selects the good ring and false the bad one. Index 2 is the third entry and gives the
    // name "002.png".
    body["type"] = true;
    body["index"] = 2;
    const Json::Value buffer = Post("/LoadBuffer", body);
    EXPECT_EQ(buffer["image"]["name"].asString(), "/buffers/good/002.png");
    EXPECT_EQ(buffer["image"]["width"].asInt(), controller.GetImageWidth());
    // The time differs from run to run, so the test looks just for the comma in its text.
    EXPECT_NE(buffer["time"].asString().find(','), std::string::npos);
}

// The bad ring as the browser's switch shows it: saved under its own names, an entry
// served and processed again by its index.
TEST_F(PageViewImageTest, TheBadRingIsSavedServedAndProcessedByItsOwnIndex)
{
    UseTestStep();
    settings.useProcessing.value = true;
    UseSoftwareTrigger();
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(controller.IsGrabbing());
    ASSERT_TRUE(Trigger(1));
    // The first image must be finished before the step's verdict changes on the next line, or it
    // could be counted as bad too.
    ASSERT_TRUE(WaitFor([&] { return controller.GetGoodImageCount() == 1; }));
    TheTestStep().good = false;
    for (uint32_t i = 2; i <= 3; ++i)
        ASSERT_TRUE(Trigger(i));
    ASSERT_TRUE(WaitFor([&] { return controller.GetBadImageCount() == 2; }));
    controller.Stop();

    const Json::Value saved = Post("/SaveBuffer", Json::Value());
    // Image 1 was good and images 2 and 3 were bad. Each ring counts from 000 for itself, hence
    // "good000" next to "bad000" and "bad001".
    EXPECT_EQ(saved["good"].asInt(), 1);
    EXPECT_EQ(saved["bad"].asInt(), 2);
    for (const char* name : {"good000.png", "bad000.png", "bad001.png"})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(cv::imread(imageRoot + "/" + name, cv::IMREAD_UNCHANGED).cols, controller.GetImageWidth());
    }
    EXPECT_FALSE(fs::exists(imageRoot + "/good001.png"));

    Json::Value body;
    body["type"] = false;
    body["index"] = 1;
    const Json::Value buffer = Post("/LoadBuffer", body);
    EXPECT_EQ(buffer["image"]["name"].asString(), "/buffers/bad/001.png");
    // The name in the reply is a path the server really answers; it is fetched as given and
    // decoded from memory.
    const HttpReply served = Get(buffer["image"]["name"].asString());
    ASSERT_EQ(served.status, 200);
    const cv::Mat decoded =
        cv::imdecode(std::vector<uint8_t>(served.body.begin(), served.body.end()), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(decoded.size(), cv::Size(controller.GetImageWidth(), controller.GetImageHeight()));
    EXPECT_TRUE(Post("/ProcessBuffer", body)["result"].asBool());
    // The bad ring holds two entries, 0 and 1, so index 2 is the first one past the end.
    body["index"] = 2;
    EXPECT_FALSE(Post("/ProcessBuffer", body)["result"].asBool()) << "beyond the bad ring's entries";
}

TEST_F(PageViewImageTest, DeleteImagesAnswersForEveryNameInOrder)
{
    WriteFile(imageRoot + "/x.png", 3);
    WriteFile(sandbox.Path() + "keep.png", 3);
    fs::create_directories(imageRoot + "/dir.png");
    Json::Value body;
    // "x.png" is named twice: the first delete succeeds and the second finds nothing. The others
    // are a path out of the folder, a folder with an image's extension and an absolute path.
    body["files"] = Names({"x.png", "x.png", "../keep.png", "dir.png", "/etc/passwd"});
    const Json::Value result = Post("/DeleteImages", body)["result"];
    // Refused names get an answer too, so the page can match answers to names by position.
    ASSERT_EQ(result.size(), 5u);
    EXPECT_TRUE(result[0].asBool());
    for (Json::ArrayIndex i = 1; i < 5; ++i)
        EXPECT_FALSE(result[i].asBool()) << i;
    EXPECT_TRUE(fs::exists(sandbox.Path() + "keep.png"));
    EXPECT_TRUE(fs::is_directory(imageRoot + "/dir.png"));
    // Without a list of files the result is null, not an empty array.
    EXPECT_TRUE(Post("/DeleteImages", Json::Value(Json::objectValue))["result"].isNull());
}

TEST_F(PageViewImageTest, RenameStaysInItsFolderAndReplacesOnlyWhenConfirmed)
{
    WriteFile(imageRoot + "/old.png", 1);
    WriteFile(imageRoot + "/taken.png", 2);
    // "exists" is true just for the last row, where both names are acceptable and the new one is
    // taken. That answer is the question to the user; the other rows are plain refusals.
    const struct
    {
        const char* oldName;
        const char* newName;
        bool exists;
    } refused[] = {
        {"../a.png", "b.png", false},    {"old.png", "../b.png", false}, {"old.png", "/tmp/b.png", false},
        {"missing.png", "b.png", false}, {"old.png", "", false},         {"old.png", "sub/b.png", false},
        {"old.png", "taken.png", true},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(std::string(c.oldName) + " -> " + c.newName);
        Json::Value body;
        body["oldName"] = c.oldName;
        body["newName"] = c.newName;
        const Json::Value reply = Post("/RenameImage", body);
        EXPECT_EQ(reply["exists"].asBool(), c.exists);
        EXPECT_FALSE(reply["result"].asBool());
    }
    // The sizes tell the two files apart: 1 byte for "old.png" and 2 for "taken.png". Both must
    // survive the refused attempts.
    EXPECT_EQ(Read(imageRoot + "/old.png").size(), 1u);
    EXPECT_EQ(Read(imageRoot + "/taken.png").size(), 2u);
    EXPECT_FALSE(fs::exists(sandbox.Path() + "b.png"));

    // The confirmation of another rename replaces nothing; that of this one does.
    Json::Value body;
    body["oldName"] = "old.png";
    body["newName"] = "taken.png";
    body["overwrite"] = true;
    // The copy carries the overwrite flag along, so this request claims a confirmation although
    // nobody was asked about "other.png" yet. It is answered with the question, which now is the
    // pending one.
    Json::Value other = body;
    other["newName"] = "other.png";
    WriteFile(imageRoot + "/other.png", 4);
    EXPECT_TRUE(Post("/RenameImage", other)["exists"].asBool());
    // The pending question concerns "other.png", so the flag for "taken.png" confirms nothing.
    EXPECT_FALSE(Post("/RenameImage", body)["result"].asBool());
    EXPECT_EQ(Read(imageRoot + "/taken.png").size(), 2u);
    // Asking again without the flag makes this rename the pending one; after that the same request
    // with the flag goes through.
    body.removeMember("overwrite");
    EXPECT_TRUE(Post("/RenameImage", body)["exists"].asBool());
    body["overwrite"] = true;
    const Json::Value replaced = Post("/RenameImage", body);
    EXPECT_TRUE(replaced["result"].asBool());
    // One byte is the size of the former "old.png", so its content has taken the place of the 2
    // byte file.
    EXPECT_EQ(Read(imageRoot + "/taken.png").size(), 1u);
    EXPECT_FALSE(fs::exists(imageRoot + "/old.png"));

    // A plain rename, and one of a video, whose description keeps its name.
    body.removeMember("overwrite");
    body["oldName"] = "taken.png";
    body["newName"] = "fresh.png";
    EXPECT_TRUE(Post("/RenameImage", body)["result"].asBool());
    WriteFile(videoFolder + "/v.mp4", 8);
    WriteFile(videoFolder + "/v.json", 8);
    body["oldName"] = "v.mp4";
    body["newName"] = "w.mp4";
    EXPECT_TRUE(Post("/RenameVideo", body)["result"].asBool());
    EXPECT_TRUE(fs::exists(videoFolder + "/w.mp4"));
    EXPECT_TRUE(fs::exists(videoFolder + "/v.json"));
}

TEST_F(PageViewImageTest, AZipOfTheSelectionHoldsExactlyThoseImages)
{
    // Names that go wrong when a command line is put together carelessly: a space, an apostrophe
    // and a leading dash, which zip would read as an option.
    WriteFile(imageRoot + "/sel/a b.png", 10);
    WriteFile(imageRoot + "/sel/it's.png", 10);
    WriteFile(imageRoot + "/sel/other.png", 10);
    WriteFile(imageRoot + "/sel/-r.png", 10);
    Json::Value body;
    body["folder"] = "sel";
    body["files"] = Names({"a b.png", "it's.png"});
    ASSERT_TRUE(Post("/CreateZipFile", body)["result"].asBool());
    // The reply is checked as raw text, so the base class's Post is used here.
    EXPECT_NE(HttpReply(DataApiFixture::Post("/DownloadIsReady", "")).body.find("true"), std::string::npos);
    const HttpReply archive = Get("/zip/Imagelist.zip");
    ASSERT_EQ(archive.status, 200);
    std::string listing;
    // With -Z1 unzip prints one entry name per line and nothing else, so the listing can be split
    // at line ends.
    ASSERT_EQ(RunReader(archive.body, "unzip -Z1 {}", &listing), 0) << listing;
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            names.push_back(line);
    // The order inside the archive does not matter; sorting makes the comparison independent of
    // it.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a b.png", "it's.png"}));

    // Refused are a name that looks like an option, a list with one good name and one that leaves
    // the folder, a missing file and an empty list. One bad name turns down the whole selection.
    for (const Json::Value& files : {Names({"-r.png"}), Names({"a b.png", "../sel/other.png"}), Names({"gone.png"}),
                                     Json::Value(Json::arrayValue)})
    {
        SCOPED_TRACE(files.toStyledString());
        body["files"] = files;
        EXPECT_FALSE(Post("/CreateZipFile", body)["result"].asBool());
    }
}

TEST_F(PageViewImageTest, ProcessingAStoredImageIsRefusedWhileTheCameraGrabs)
{
    UseInputStep();
    UseSoftwareTrigger();
    cv::imwrite(imageRoot + "/part.png", cv::Mat(20, 30, CV_8UC1, cv::Scalar(9)));
    Camera& controller = Camera::Instance();
    controller.Start();
    ASSERT_TRUE(controller.IsGrabbing());
    // Taken before the requests. An unchanged position afterwards shows that no run left a result,
    // and the level of -1 that the step was not called.
    const uint64_t position = Processing::Instance().GetResultHistory().position;
    Json::Value body;
    body["file"] = "part.png";
    Json::Value reply = Post("/ProcessImage", body);
    EXPECT_FALSE(reply["result"].asBool());
    EXPECT_FALSE(reply.isMember("output"));
    body.clear();
    body["type"] = true;
    body["index"] = 0;
    EXPECT_FALSE(Post("/ProcessBuffer", body)["result"].asBool());
    EXPECT_EQ(Processing::Instance().GetResultHistory().position, position);
    EXPECT_EQ(TheInputStep().seenLevel, -1);
    controller.Stop();

    // A ring index beyond the valid entries, a missing or refused file: nothing to run.
    body["index"] = controller.GetGoodImageCount();
    EXPECT_FALSE(Post("/ProcessBuffer", body)["result"].asBool());
    for (const char* file : {"", "missing.png", "../part.png"})
    {
        SCOPED_TRACE(file);
        body.clear();
        body["file"] = file;
        EXPECT_FALSE(Post("/ProcessImage", body)["result"].asBool());
    }
    EXPECT_EQ(TheInputStep().seenLevel, -1);
}

TEST_F(PageViewImageTest, AStoredImageRunsUnderItsOwnNumberWithTheRequestsInputsForThatRunOnly)
{
    UseInputStep();
    cv::imwrite(imageRoot + "/part.png", cv::Mat(20, 30, CV_8UC1, cv::Scalar(9)));
    Processing& processing = Processing::Instance();
    // Sets the current image number to 41, so that the run on the stored image has to take the
    // next one, 42.
    processing.SetCurrentImage(41, 0, 0);
    Json::Value body;
    body["file"] = "part.png";
    // "input0" addresses the input by its position. The value replaces the stored 1 for this run.
    body["processing"]["inputs"]["input0"] = 5;
    const Json::Value reply = Post("/ProcessImage", body);
    ASSERT_TRUE(reply["result"].asBool()) << reply.toStyledString();
    EXPECT_EQ(TheInputStep().seenLevel, 5);
    // The image has 20 rows and 30 columns, and cv::Size puts the width first.
    EXPECT_EQ(TheInputStep().seenSize, cv::Size(30, 20));
    EXPECT_EQ(Level(), 1) << "the input is restored after the run";
    EXPECT_EQ(processing.GetImageNumber(), 42u);
    const Processing::ResultHistory results = processing.GetResultHistory();
    // The position points behind the newest entry. The check keeps the subtraction below from
    // wrapping around when the history is empty.
    ASSERT_GT(results.position, 0u);
    // The history shows the run under 1042, which is 1000 above the image number 42.
    EXPECT_EQ(results.items[results.position - 1].imageNumber, 1042);

    // Outputs and procedures are reported for three steps, whether in use or not. Step 0 carries
    // the value 5 that the step passed from "level" to "seen"; step 1 has no active procedure and
    // is disabled.
    ASSERT_EQ(reply["output"].size(), 3u);
    EXPECT_EQ(reply["output"][0][0]["value"].asInt(), 5);
    ASSERT_EQ(reply["procedures"].size(), 3u);
    EXPECT_EQ(reply["procedures"][0]["text"].asString(), "InputStep");
    EXPECT_FALSE(reply["procedures"][0]["disabled"].asBool());
    EXPECT_EQ(reply["procedures"][0]["icon"].asString(), "/fromres/Extension.svg");
    EXPECT_TRUE(reply["procedures"][1]["disabled"].asBool());
    EXPECT_EQ(reply["procedures"][2]["value"].asInt(), 2);

    // By its own name, out of range (not applied), and a step that throws: the input is
    // back to its old value every time.
    const struct
    {
        const char* key;
        int value;
        bool throwing;
        int seen;
    } cases[] = {{"level", 7, false, 7}, {"input0", 500, false, 1}, {"input0", 9, true, 9}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key + std::string(" ") + std::to_string(c.value));
        TheInputStep().throwing = c.throwing;
        // Emptied first, so that each request carries one key and an input from the previous case
        // cannot take part.
        body["processing"]["inputs"].clear();
        body["processing"]["inputs"][c.key] = c.value;
        Post("/ProcessImage", body);
        // For 500 the step sees 1, the stored value, because the range ends at 100. In the
        // throwing case it sees 9, so the input was applied and still had to be put back after the
        // failure.
        EXPECT_EQ(TheInputStep().seenLevel, c.seen);
        EXPECT_EQ(Level(), 1);
    }
}

// Adds what video conversion needs: the encoder library in a program folder, memory figures in the
// sandbox and a fresh recorder. The loader is not started here; tests that want real conversions
// call Init on the recorder themselves.
class PageViewImageVideoTest : public PageViewImageTest
{
  protected:
    PageViewImageVideoTest()
    {
        fs::create_directories(programFolder);
        fs::create_symlink(QUORIX_BINARY_DIR "/libKVREncoder.so", programFolder + "/libKVREncoder.so");
        // 4194304 kB are 4 GiB of available memory. Fixed figures keep the tests independent of
        // how much memory the test machine has free.
        sandbox.WriteFile("/proc/meminfo", "MemTotal:       16000000 kB\nMemAvailable:   4194304 kB\n");
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer) != nullptr)
            previous = buffer;
        // The working directory belongs to the whole process, so the old one is saved above and
        // restored in the destructor. If it could not be read, "previous" stays empty and no
        // change back is tried.
        EXPECT_EQ(chdir(programFolder.c_str()), 0);
        // The recorder made with the web server looked for the library elsewhere.
        Dashcam::ResetInstance();
    }
    ~PageViewImageVideoTest() override
    {
        // This body runs before the base destructor stops the server. A conversion or recording
        // still going is ended before the directory changes back.
        Dashcam::Instance().AbortConversion();
        Dashcam::Instance().StopIfActive();
        if (!previous.empty())
            EXPECT_EQ(chdir(previous.c_str()), 0);
    }

    // A video of `frames` colour frames of 64 x 48.
    void WriteVideo(const std::string& name, int frames) const
    {
        // cv::Size takes the width first and cv::Mat below takes the rows first, so 64 by 48 and
        // 48 by 64 describe the same frame. The file is completed when the writer goes out of
        // scope at the end of the method.
        cv::VideoWriter writer(videoFolder + "/" + name, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                               10, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        // The blue channel grows by 10 per frame, so early frames differ from one another; from
        // frame 26 on, 260 and more are clamped to 255.
        for (int i = 0; i < frames; ++i)
            writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(10 * i, 100, 200)));
    }

    const std::string programFolder = sandbox.Path() + "program";
    std::string previous;
};

// Init is not called on the recorder, so the video is on disk but nothing can open it. Aborting
// still succeeds, with 0 frames, because nothing runs afterwards.
TEST_F(PageViewImageVideoTest, WithoutTheLoaderNothingConverts)
{
    WriteVideo("v.mp4", 3);
    Json::Value body;
    body["file"] = "v.mp4";
    const Json::Value reply = Post("/VideoConvertFile", body);
    EXPECT_FALSE(reply["result"].asBool());
    EXPECT_EQ(reply["frames"].asInt(), 0);
    EXPECT_FALSE(reply["isRunning"].asBool());
    const Json::Value aborted = Post("/VideoAbortConversion", Json::Value());
    EXPECT_TRUE(aborted["result"].asBool());
    EXPECT_EQ(aborted["frames"].asInt(), 0);
    EXPECT_FALSE(Post("/VideoConversionRunning", Json::Value())["result"].asBool());
    EXPECT_FALSE(Post("/KvrGetVideoInfo", body)["exists"].asBool());
}

TEST_F(PageViewImageVideoTest, AVideoConvertsIntoJpegFramesOfItsSize)
{
    ASSERT_TRUE(Dashcam::Instance().Init()) << AllLogText();
    WriteVideo("v.mp4", 6);
    WriteFile(videoFolder + "/v.json", 4);
    const Json::Value list = Post("/GetLoadVideo", Json::Value())["files"];
    // The description "v.json" lies in the same folder but does not count as a video.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"].asString(), "v.mp4");
    EXPECT_NE(list[0]["size"].asString().find('B'), std::string::npos);

    Json::Value body;
    body["file"] = "v.mp4";
    const Json::Value info = Post("/KvrGetVideoInfo", body);
    EXPECT_TRUE(info["exists"].asBool());
    EXPECT_EQ(info["width"].asInt(), 64);

    const Json::Value started = Post("/VideoConvertFile", body);
    ASSERT_TRUE(started["result"].asBool()) << started.toStyledString();
    EXPECT_EQ(started["frames"].asInt(), 6);
    // The route's result is true while frames are still being converted, so the test polls until
    // it turns false, for up to 20 seconds.
    ASSERT_TRUE(WaitFor([&] { return !Post("/VideoConversionRunning", Json::Value())["result"].asBool(); }, 20s));
    EXPECT_EQ(Post("/VideoConversionRunning", Json::Value())["frames"].asInt(), 6);
    // Asks for one of the 6 converted frames by its number; the picture must have the video's own
    // size.
    const HttpReply frame = Get("/image/Video.jpg?curr=3");
    ASSERT_EQ(frame.status, 200);
    const cv::Mat decoded = cv::imdecode(std::vector<uint8_t>(frame.body.begin(), frame.body.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.size(), cv::Size(64, 48));

    // Refused names convert nothing; a deleted video takes its description along.
    for (const char* file : {"../videos/v.mp4", "missing.mp4", ""})
    {
        SCOPED_TRACE(file);
        body["file"] = file;
        EXPECT_FALSE(Post("/VideoConvertFile", body)["result"].asBool());
    }
    body["file"] = "v.mp4";
    // The route answers with the bare text "null", so the raw body is compared.
    EXPECT_EQ(DataApiFixture::Post("/DeleteVideo", Json::FastWriter().write(body)).body, "null");
    EXPECT_FALSE(fs::exists(videoFolder + "/v.mp4"));
    EXPECT_FALSE(fs::exists(videoFolder + "/v.json"));
    EXPECT_TRUE(Post("/GetLoadVideo", Json::Value())["files"].isNull());
}

// A conversion that runs until it is aborted, having converted `converted` frames.
class HeldConversion : public PageViewImage::Conversion
{
  public:
    // Opens no file and reports fixed figures. The name is recorded, so a test can see which
    // starts got this far.
    bool Start(const std::string& file, int& frames, int& duration, bool& running, std::string& message) override
    {
        // The methods lock because the page may call them from a server thread while the test
        // thread reads the record.
        MutexLock lock(mutex);
        started.push_back(file);
        isRunning = true;
        frames = 300;
        duration = 30000;
        running = true;
        message.clear();
        return true;
    }
    bool IsRunning(int& frames) override
    {
        MutexLock lock(mutex);
        frames = converted;
        return isRunning;
    }
    int Abort() override
    {
        MutexLock lock(mutex);
        isRunning = false;
        return converted;
    }
    std::vector<std::string> Started()
    {
        MutexLock lock(mutex);
        // Returns a copy made under the lock, so the test can compare it while later requests may
        // add to the record.
        return started;
    }

    // Different from the 300 frames that Start reports, so a reply shows whether it gives the
    // total or the progress.
    static constexpr int converted = 12;

  private:
    Mutex mutex;
    std::vector<std::string> started GUARDED_BY(mutex);
    bool isRunning GUARDED_BY(mutex) = false;
};

TEST_F(PageViewImageVideoTest, OneConversionRunsAtATimeAndAbortEndsIt)
{
    WriteVideo("long.mp4", 3);
    WriteVideo("short.mp4", 3);
    const auto held = std::make_shared<HeldConversion>();
    // The test keeps a share of the object to look at the recorded starts, while the page uses it
    // in place of the recorder's loader.
    viewImage->UseConversion(held);
    Json::Value body;
    body["file"] = "long.mp4";
    const Json::Value started = Post("/VideoConvertFile", body);
    ASSERT_TRUE(started["result"].asBool()) << started.toStyledString();
    EXPECT_TRUE(started["isRunning"].asBool());
    EXPECT_EQ(started["frames"].asInt(), 300);

    // While it runs, a second start is refused and the running one goes on.
    body["file"] = "short.mp4";
    const Json::Value second = Post("/VideoConvertFile", body);
    EXPECT_FALSE(second["result"].asBool());
    EXPECT_TRUE(second["isRunning"].asBool());
    // The refused start answers with the progress of the running conversion, 12 frames, and not
    // with figures for the second video.
    EXPECT_EQ(second["frames"].asInt(), HeldConversion::converted);
    // The second name is missing from the record, so the page itself turned the request down
    // before calling Start.
    EXPECT_EQ(held->Started(), std::vector<std::string>{"long.mp4"});
    const Json::Value polled = Post("/VideoConversionRunning", Json::Value());
    EXPECT_TRUE(polled["result"].asBool());
    EXPECT_EQ(polled["frames"].asInt(), HeldConversion::converted);

    const Json::Value aborted = Post("/VideoAbortConversion", Json::Value());
    EXPECT_TRUE(aborted["result"].asBool());
    EXPECT_EQ(aborted["frames"].asInt(), HeldConversion::converted);
    EXPECT_FALSE(Post("/VideoConversionRunning", Json::Value())["result"].asBool());
    // Once it ended, the next one starts.
    EXPECT_TRUE(Post("/VideoConvertFile", body)["result"].asBool());
    EXPECT_EQ(held->Started(), (std::vector<std::string>{"long.mp4", "short.mp4"}));
}

TEST_F(PageViewImageVideoTest, AbortEndsAConversionOfTheRecordersLoader)
{
    ASSERT_TRUE(Dashcam::Instance().Init()) << AllLogText();
    // A long video makes it likely that the abort arrives in the middle of the work. The test does
    // not depend on it: the checks also hold when all 300 frames are already done.
    WriteVideo("long.mp4", 300);
    Json::Value body;
    body["file"] = "long.mp4";
    const Json::Value started = Post("/VideoConvertFile", body);
    ASSERT_TRUE(started["result"].asBool()) << started.toStyledString();
    EXPECT_EQ(started["frames"].asInt(), 300);
    const Json::Value aborted = Post("/VideoAbortConversion", Json::Value());
    EXPECT_TRUE(aborted["result"].asBool());
    EXPECT_LE(aborted["frames"].asInt(), 300);
    const Json::Value after = Post("/VideoConversionRunning", Json::Value());
    EXPECT_FALSE(after["result"].asBool());
    // The count from the abort is final. A higher one here would mean that a worker went on after
    // the route had answered.
    EXPECT_EQ(after["frames"].asInt(), aborted["frames"].asInt()) << "nothing converts after the abort";
}

} // namespace
