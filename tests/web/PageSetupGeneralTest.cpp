// The typed settings dictionary of the general settings page: GetSetting, SetSetting and
// SetInput.
#include "PageFixture.h"

#include "KVRSimulation.h"
#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "core/Log.h"
#include "platform/lentix/LentixSimulation.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"
#include "web/pages/PageSetupGeneral.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// Posts JSON documents to the general settings page and compares each answer, as a parsed value,
// with the expected document. Ask sends the request, Parse builds the expectation, and the
// settings singleton and Records show whether a change really took place. The tests rely on start
// values such as exposure 1000 and port 80. Two derived fixtures go further: SetInputTest loads a
// processing step and runs images through it, and SetSettingOnTheSensorTest lets the simulated
// sensor deliver images, so that a changed value is checked by its effect.
class PageSetupGeneralTest : public PageFixture<PageSetupGeneral>
{
  protected:
    // Refused keys and unreadable documents are also answered with status 200; the error is in the
    // body, so a test has to look there.
    Json::Value Ask(const std::string& route, const std::string& body)
    {
        const ServiceReply reply = Post(route, body);
        EXPECT_EQ(reply.status, 200);
        return reply.BodyJson();
    }

    // Comparing parsed values makes the order of members and the white space of the expected text
    // irrelevant. A mistake in that text is reported here, not only as a puzzling mismatch later.
    static Json::Value Parse(const std::string& text)
    {
        Json::Value value;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream stream(text);
        EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << errors;
        return value;
    }

    static std::vector<ChangeRecord> Records() { return Settings::Instance().changeHistory.GetRecords(); }

    Settings& settings = Settings::Instance();
};

// --- reading ------------------------------------------------------------------------------

TEST_F(PageSetupGeneralTest, AnEmptyOrUnreadableRequestListsTheSixGroups)
{
    // Naming no group, or sending something that is no object, is treated alike: the answer is the
    // group names with empty objects.
    const Json::Value groups = Parse(R"({"camera":{},"data":{},"io":{},"kvr":{},"opcUa":{},"processing":{}})");
    for (const char* body : {"{}", "", "[]", "null", "{not json"})
    {
        SCOPED_TRACE(body);
        EXPECT_EQ(Ask("/GetSetting", body), groups);
    }
}

TEST_F(PageSetupGeneralTest, OneKeyIsItsEntryAndAMemberNamingNothingStaysAsSent)
{
    // The answer is the request filled in: exposure's empty object becomes its entry, a key the
    // camera group lacks comes back as sent, and a top-level member that is no group is dropped.
    const Json::Value reply = Ask("/GetSetting", R"({"camera":{"exposure":{},"nothing":[1,2]},"other":1})");
    EXPECT_EQ(reply, Parse(R"({"camera":{"exposure":{"value":1000,"min":10,"max":100000,"type":"int",
                                          "writable":true},"nothing":[1,2]}})"));
}

TEST_F(PageSetupGeneralTest, AWholeGroupHoldsEveryKeyOfItsTable)
{
    const struct
    {
        const char* group;
        std::vector<const char*> keys;
    } tables[] = {
        {"camera",
         {"useRingBuffer",
          "exposure",
          "focus",
          "gain",
          "gainRed",
          "gainGreen",
          "gainBlue",
          "gamma",
          "useGamma",
          "blackLevel",
          "virtual",
          "current",
          "onTime",
          "firstLine",
          "divider",
          "lineDelay",
          "lineScanImageHeight",
          "lineScanLineHeight",
          "triggerMode",
          "useStrobe",
          "internalStrobe",
          "ledCurrent",
          "imageCounter",
          "lineCounter",
          "triggerCounter",
          "triggerLine",
          "timeStamp",
          "timeStampDate",
          "mirror",
          "testPattern",
          "strobeMode",
          "strobeOutput",
          "frameRate",
          "lineRate",
          "compressionMapping",
          "cdsGain",
          "analogGain",
          "zeroImpulse",
          "gigEVisionServer",
          "gigEIPAddress",
          "grabAsColor",
          "useColorFormat",
          "grabberType",
          "aoiLeft",
          "aoiRight",
          "aoiTop",
          "aoiBottom",
          "rectificationUse",
          "rectificationUseRoi",
          "rectificationBorder",
          "rectificationFile",
          "rectificationInterpolation",
          "rectificationType",
          "hdrAvailable",
          "hdrMode",
          "hdrCompression",
          "hdrVrsta",
          "hdrVrstb",
          "virtualSensorPath",
          "settingsFile",
          "sensorName",
          "illuminationUnit",
          "illuminationRing",
          "width",
          "height"}},
        {"data",
         {"language",
          "calledFromScada",
          "webInterfaceOpen",
          "darkTheme",
          "glossy",
          "saveAtExit",
          "unmodifiedImages",
          "webServicePort",
          "directoryImage",
          "directoryLog",
          "directoryResult",
          "directoryRtcc",
          "directoryVideo",
          "systemName",
          "appVersion",
          "appPackage",
          "primaryColor",
          "halconUseDebugServer",
          "halconImageByReference",
          "halconPath",
          "overlayResults",
          "overlayPaintRegion",
          "overlayFill",
          "overlayIndex",
          "overlayTime",
          "overlayHistogram",
          "overlayLineWidth",
          "overlayTextHeight",
          "overlayThickness"}},
        {"io",
         {"mode",
          "errorCount",
          "enabled",
          "clearBeforeProcessing",
          "signalMissedImage",
          "signalReady",
          "outputMissedImage",
          "outputReady",
          "clearMissedCount",
          "procedureName",
          "procedurePath",
          "settingsFile",
          "rtccFile",
          "procedureComment",
          "lastError",
          "rtccUse",
          "rtccAvailable",
          "inits",
          "pres",
          "posts"}},
        {"opcUa", {"available"}},
    };
    for (const auto& table : tables)
    {
        SCOPED_TRACE(table.group);
        const Json::Value group = Ask("/GetSetting", "{\"" + std::string(table.group) + "\":{}}")[table.group];
        // Equal size together with the membership test below proves that the group holds these
        // keys and no others, so a key added to the page has to be entered in the table here too.
        EXPECT_EQ(group.size(), table.keys.size()) << group.toStyledString();
        for (const char* key : table.keys)
        {
            ASSERT_TRUE(group.isMember(key)) << key;
            const Json::Value& entry = group[key];
            // An entry with a type is a single setting with a writable flag, and an int has a
            // range as well. An entry without one is a parameter list, of which only the object
            // form is checked.
            if (entry.isMember("type"))
            {
                const std::string type = entry["type"].asString();
                EXPECT_TRUE(type == "int" || type == "boolean" || type == "string") << key;
                EXPECT_TRUE(entry["writable"].isBool()) << key;
                if (type == "int")
                    EXPECT_LE(entry["min"].asInt(), entry["max"].asInt()) << key;
            }
            else
                EXPECT_TRUE(entry.isObject()) << key << ": a parameter list";
        }
    }
    EXPECT_EQ(Ask("/GetSetting", R"({"opcua":{}})"), Parse(R"({"opcUa":{"available":{"value":false,
                                                           "type":"boolean","writable":false}}})"));
}

TEST_F(PageSetupGeneralTest, WritableIsWhatSetSettingChanges)
{
    // The language is changed by SetSetting, so it says so.
    EXPECT_TRUE(Ask("/GetSetting", R"({"data":{"language":{}}})")["data"]["language"]["writable"].asBool());

    // Every key GetSetting calls writable is taken by SetSetting (no error text comes back).
    for (const char* group : {"camera", "data", "io"})
    {
        SCOPED_TRACE(group);
        const Json::Value entries = Ask("/GetSetting", "{\"" + std::string(group) + "\":{}}")[group];
        for (const std::string& key : entries.getMemberNames())
        {
            const Json::Value& entry = entries[key];
            if (!entry.isMember("type") || !entry["writable"].asBool())
                continue;
            Json::Value request;
            // Sends the reported value straight back, so no key should be refused because of its
            // value. A success is answered with just that value; a refusal would be a text and
            // fail the comparison below.
            request[group][key] = entry["value"];
            const Json::Value answer = Ask("/SetSetting", JsonValue(request).ToString())[group][key];
            EXPECT_EQ(answer, Parse("{\"value\":" + JsonValue(entry["value"]).ToCompactString() + "}")) << key;
        }
    }
}

// AddParameterList is called directly here, without a loaded step. The order of the list gives the
// keys: Gain stands at position 1, so asking for it by name removes "Gain" and adds "input1",
// while "other" stays and Low, not asked for, is left out.
TEST_F(PageSetupGeneralTest, AParameterListNamedByNameAnswersUnderThePositionKey)
{
    Json::Value target(Json::objectValue);
    std::vector<ProcessParameter> list(3);
    list[0].name = "Low";
    list[0].type = ParameterInt;
    list[1].name = "Gain";
    list[1].type = ParameterReal;
    list[1].realValue = 1.5;
    list[2].name = "Label";
    list[2].type = ParameterString;
    list[2].stringValue = "ok";
    Json::Value group = Parse(R"({"inputs":{"Gain":{},"other":1}})");
    PageSetupGeneral::AddParameterList(list, group, "inputs", "input", true, false);
    EXPECT_FALSE(group["inputs"].isMember("Gain"));
    EXPECT_EQ(group["inputs"]["other"], 1);
    EXPECT_EQ(group["inputs"]["input1"]["value"].asDouble(), 1.5);
    EXPECT_EQ(group["inputs"]["input1"]["type"], "Real");
    EXPECT_FALSE(group["inputs"].isMember("input0"));

    Json::Value whole(Json::objectValue);
    // With the last argument true the list is reported though the group does not name it, and then
    // in full: three entries, with Label at position 2 as "output2". The false before it shows up
    // as the writable flag.
    PageSetupGeneral::AddParameterList(list, whole, "outputs", "output", false, true);
    EXPECT_EQ(whole["outputs"]["output2"], Parse(R"({"name":"Label","description":"","type":"String",
                                                     "value":"ok","writable":false})"));
    EXPECT_EQ(whole["outputs"].size(), 3u);
    // A list not named is not reported.
    Json::Value none = Parse(R"({"x":{}})");
    PageSetupGeneral::AddParameterList(list, none, "inputs", "input", true, false);
    EXPECT_FALSE(none.isMember("inputs"));
}

// --- changing -----------------------------------------------------------------------------

TEST_F(PageSetupGeneralTest, AnExposureOutsideItsRangeKeepsTheOldValueAndRecordsNothing)
{
    const size_t before = Records().size();
    // The range is 10 to 100000, so 5 is refused; the answer then carries the value still in
    // force, 1000, and no error text.
    EXPECT_EQ(Ask("/SetSetting", R"({"camera":{"exposure":5}})"), Parse(R"({"camera":{"exposure":{"value":1000}}})"));
    EXPECT_EQ(Records().size(), before);
    EXPECT_EQ(Ask("/SetSetting", R"({"camera":{"exposure":2000}})"),
              Parse(R"({"camera":{"exposure":{"value":2000}}})"));
    const std::vector<ChangeRecord> records = Records();
    ASSERT_EQ(records.size(), before + 1) << "one record, none from the camera's own setter";
    EXPECT_EQ(records.back().name, "exposure");
    EXPECT_EQ(records.back().oldValue, "1000");
    EXPECT_EQ(records.back().newValue, "2000");
    // A value may be sent bare, as above, or wrapped in an object with "value"; both get the same
    // form of answer.
    EXPECT_EQ(Ask("/SetSetting", R"({"camera":{"exposure":{"value":200}}})"),
              Parse(R"({"camera":{"exposure":{"value":200}}})"));
    EXPECT_EQ(Ask("/GetSetting", R"({"camera":{"exposure":{}}})")["camera"]["exposure"]["value"], 200);
}

// Each row sends a key that cannot be converted together with a gain of 100. The first has an
// empty object, 1e20 is too large for an int, "val" is not the member "value", and the other rows
// have the wrong type. An empty reason in the table means that only the presence of some text is
// checked.
TEST_F(PageSetupGeneralTest, AValueThatCannotBeConvertedIsThatKeysErrorAndTheOthersApply)
{
    const struct
    {
        const char* body;
        const char* group;
        const char* key;
        const char* reason;
    } cases[] = {
        {R"({"camera":{"exposure":{},"gain":100}})", "camera", "exposure", "No key 'value' found"},
        {R"({"camera":{"exposure":1e20,"gain":100}})", "camera", "exposure", ""},
        {R"({"camera":{"exposure":"fast","gain":100}})", "camera", "exposure", ""},
        {R"({"camera":{"useGamma":[true],"gain":100}})", "camera", "useGamma", ""},
        {R"({"data":{"systemName":["a"]},"camera":{"gain":100}})", "data", "systemName", ""},
        {R"({"data":{"language":{"val":"de"}},"camera":{"gain":100}})", "data", "language", "No key 'value' found"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body);
        // Back to 0 for each row, so that the 100 found at the end was set by this row's request.
        // The log is cleared for the same reason: one matching error then means one from this row.
        settings.camera.gain.SetUnchecked(0);
        Log::Instance().Clear();
        const Json::Value reply = Ask("/SetSetting", c.body);
        const std::string text = reply[c.group][c.key].asString();
        const std::string start = "Error parsing key '" + std::string(c.key) + "'. ";
        EXPECT_EQ(text.rfind(start, 0), 0u) << text;
        EXPECT_GT(text.size(), start.size()) << "the reason follows";
        if (*c.reason != '\0')
            EXPECT_EQ(text, start + c.reason);
        EXPECT_EQ(CountLogExact(text, LogType::Error), 1) << AllLogText();
        EXPECT_EQ(reply["camera"]["gain"], Parse(R"({"value":100})"));
        EXPECT_EQ(settings.camera.gain.Value(), 100);
    }
    EXPECT_EQ(settings.camera.exposure.Value(), 1000);
    EXPECT_EQ(settings.systemName.value, "Vision Device");
}

TEST_F(PageSetupGeneralTest, AnUnknownOrReadOnlyKeyIsAnsweredAsSuch)
{
    const Json::Value reply =
        Ask("/SetSetting", R"({"camera":{"virtual":true,"shutter":5},"data":{"webServicePort":81},"extra":1})");
    EXPECT_EQ(reply, Parse(R"({"camera":{"virtual":"Key 'virtual' is not writable","shutter":"Unknown key 'shutter'"},
                               "data":{"webServicePort":"Key 'webServicePort' is not writable"}})"));
    EXPECT_FALSE(settings.camera.isVirtual.value);
    EXPECT_EQ(settings.webServicePort.Value(), 80);
    EXPECT_EQ(Ask("/SetSetting", R"({"opcua":{"available":true}})"),
              Parse(R"({"opcUa":{"available":"Key 'available' is not writable"}})"));
    // A readable document without a known group gives an empty object, unlike the empty document
    // in the next test, which is answered as a parse error.
    EXPECT_EQ(Ask("/SetSetting", R"({"extra":1})"), Json::Value(Json::objectValue));
    EXPECT_EQ(Ask("/SetSetting", R"({"camera":5})")["camera"].asString().rfind("Error parsing key 'camera'. ", 0), 0u);
}

TEST_F(PageSetupGeneralTest, AnEmptyOrUnreadableDocumentIsAnswered)
{
    for (const char* body : {"{}", "[]", "", "{broken"})
    {
        SCOPED_TRACE(body);
        EXPECT_EQ(Ask("/SetSetting", body), Parse(R"({"message":"Error parsing JSON"})"));
    }
    // SetInput answers an unreadable document with the JSON text null. A readable one comes back
    // with its unknown members kept, where SetSetting drops them.
    EXPECT_EQ(Post("/SetInput", "{broken").body, "null");
    EXPECT_EQ(Ask("/SetInput", R"({"other":[1]})"), Parse(R"({"other":[1]})"));
}

TEST_F(PageSetupGeneralTest, TheLanguageCodeSetsTheInterfaceLanguage)
{
    const struct
    {
        const char* code;
        Settings::Language language;
    } cases[] = {
        {"fr", Settings::French}, {"it", Settings::Italian}, {"de", Settings::German}, {"en", Settings::English}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.code);
        const Json::Value reply = Ask("/SetSetting", "{\"data\":{\"language\":\"" + std::string(c.code) + "\"}}");
        EXPECT_EQ(reply, Parse("{\"data\":{\"language\":{\"value\":\"" + std::string(c.code) + "\"}}}"));
        EXPECT_EQ(settings.language.Value(), c.language);
    }
    // French differs from the English the loop ended on, so "fr" in the answer can only be the
    // value in force. The count is taken after this Set, which keeps any record of it out of the
    // comparison.
    settings.language.Set(Settings::French);
    const size_t before = Records().size();
    const Json::Value unknown = Ask("/SetSetting", R"({"data":{"language":"xx"}})")["data"]["language"];
    EXPECT_EQ(unknown["value"], "fr") << "the current code";
    EXPECT_NE(unknown["message"].asString().find("'xx'"), std::string::npos);
    EXPECT_EQ(settings.language.Value(), Settings::French);
    EXPECT_EQ(Records().size(), before);
}

TEST_F(PageSetupGeneralTest, WithoutTheEncoderTheRecorderGroupIsLeftOut)
{
    // The expectations below hold only without the encoder library, so the test stops if one was
    // found. SetSetting then answers nothing for kvr, and GetSetting gives "available" with false
    // as the group's one key.
    ASSERT_FALSE(Dashcam::Instance().IsLibraryAvailable());
    EXPECT_EQ(Ask("/SetSetting", R"({"kvr":{"fps":30}})"), Json::Value(Json::objectValue));
    EXPECT_EQ(Ask("/GetSetting", R"({"kvr":{}})"),
              Parse(R"({"kvr":{"available":{"value":false,"type":"boolean","writable":false}}})"));
}

TEST_F(PageSetupGeneralTest, TheRecordersFrameRateIsWritableAndSetsTheCameras)
{
    // The recorder loads the encoder stand-in from its working folder.
    const std::string folder = sandbox.Path() + "program";
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(QUORIX_BINARY_DIR "/libKVREncoder.so", folder + "/libKVREncoder.so");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    KVR::Simulation::Reset();
    Dashcam::ResetInstance();
    const bool available = Dashcam::Instance().IsLibraryAvailable();
    // Restored before the assertion, since the working directory belongs to the whole process and
    // a failure would otherwise leave later tests in the sandbox folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(available) << AllLogText();

    const Json::Value fps = Ask("/GetSetting", R"({"kvr":{"fps":{}}})")["kvr"]["fps"];
    EXPECT_TRUE(fps["writable"].asBool()) << fps.toStyledString();
    EXPECT_EQ(Ask("/SetSetting", R"({"kvr":{"fps":30}})")["kvr"]["fps"], Parse(R"({"value":30})"));
    EXPECT_EQ(settings.kvr.fps.Value(), 30);
    EXPECT_EQ(settings.camera.frameRate.Value(), 30);
}

TEST_F(PageSetupGeneralTest, TheOverlaySwitchesOfAStepAreTheMainOnes)
{
    // Makes step 1 the one that a request without a step name goes to; the first answer therefore
    // comes under "step1".
    settings.activeWebInterface.Set(1);
    settings.overlayPaintRegion.value = false;
    // overlayRegions and overlayPaintRegion lead to the same main setting: it is switched on
    // through step 1 and off again through step 0, so no step keeps a switch of its own.
    const Json::Value reply = Ask("/SetSetting", R"({"processing":{"overlayRegions":true}})");
    EXPECT_TRUE(settings.overlayPaintRegion.value);
    ASSERT_TRUE(reply["processing"].isMember("step1")) << reply.toStyledString();
    EXPECT_EQ(reply["processing"]["step1"]["overlayRegions"], Parse(R"({"value":true})"));
    // GetSetting calls overlayPaintRegion writable in a step, so SetSetting takes it there too.
    const Json::Value named = Ask("/SetSetting", R"({"processing":{"step0":{"overlayPaintRegion":false}}})");
    EXPECT_EQ(named["processing"]["step0"]["overlayPaintRegion"], Parse(R"({"value":false})"));
    EXPECT_FALSE(settings.overlayPaintRegion.value);
}

// --- step inputs --------------------------------------------------------------------------

class SetInputTest : public PageSetupGeneralTest
{
  protected:
    // The base set-up comes first. Then the library is placed under the name built from the
    // procedure's, "SizeStep" giving libSizeStep.so, before SetProcedure and InitStep bring it
    // into use. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        PageSetupGeneralTest::SetUp();
        SettingsProcessing& step = settings.processing[0];
        std::filesystem::create_directories(step.procedurePath.value);
        std::filesystem::copy_file(QUORIX_SIZE_STEP, step.procedurePath.value + "/libSizeStep.so",
                                   std::filesystem::copy_options::overwrite_existing);
        step.mode.SetUnchecked(SettingsBase::Cpp);
        step.procedureName.value = "SizeStep";
        step.active = true;
        ASSERT_TRUE(processing.SetProcedure(0, "SizeStep", true));
        ASSERT_TRUE(processing.InitStep(0));
    }

    // The value of the first step's input or output of that name.
    int64_t Value(int selector, const std::string& name)
    {
        for (const ProcessParameter& parameter : processing.GetList(0, selector))
            if (parameter.name == name)
                return parameter.intValue;
        ADD_FAILURE() << name;
        return -1;
    }
    int64_t Input(const std::string& name) { return Value(Processing::SelectorInput, name); }
    int64_t Output(const std::string& name) { return Value(Processing::SelectorOutput, name); }

    Processing& processing = Processing::Instance();
    cv::Mat image = cv::Mat(8, 8, CV_8UC1, cv::Scalar(0));
};

TEST_F(SetInputTest, AnInputByNameIsAnsweredUnderItsPositionWithinItsRange)
{
    // Size is the third input, hence "input2", and its range is 0 to 100. So 50 is taken, 500
    // leaves 50 in place and is answered with it, and 7 sent by position replaces it.
    EXPECT_EQ(Ask("/SetInput", R"({"step0":{"Size":50}})"), Parse(R"({"step0":{"input2":{"value":50}}})"));
    EXPECT_EQ(Input("Size"), 50);
    EXPECT_EQ(Ask("/SetInput", R"({"step0":{"Size":500}})"), Parse(R"({"step0":{"input2":{"value":50}}})"));
    EXPECT_EQ(Input("Size"), 50);
    EXPECT_EQ(Ask("/SetInput", R"({"step0":{"input2":{"value":7}}})"), Parse(R"({"step0":{"input2":{"value":7}}})"));
    // A text for an Int is no value: the member by name goes, no entry is written.
    EXPECT_EQ(Ask("/SetInput", R"({"step0":{"Size":"big"}})"), Parse(R"({"step0":{}})"));
    EXPECT_EQ(Input("Size"), 7);
    EXPECT_EQ(Ask("/SetInput", R"({"step0":{"Width":3}})"),
              Parse(R"({"step0":{"Width":"Unknown parameter 'Width'"}})"));

    ASSERT_TRUE(processing.Process(image));
    EXPECT_EQ(Output("SizeAtStart"), 7) << "the next processed image uses the value";

    const std::vector<ChangeRecord> records = Records();
    ASSERT_FALSE(records.empty());
    // The last accepted change was sent under its position, "input2", yet the record carries the
    // parameter's name.
    EXPECT_EQ(records.back().name, "step0.inputs.Size");
}

TEST_F(SetInputTest, GetSettingReportsTheStepsLists)
{
    // Naming the step nests the answer under "step0"; without a step name, as below, the keys of
    // step 0 stand directly in "processing".
    const Json::Value step = Ask("/GetSetting", R"({"processing":{"step0":{"inputs":{"Size":{}}}}})");
    EXPECT_EQ(step["processing"]["step0"]["inputs"],
              Parse(R"({"input2":{"name":"Size","description":"Smallest part size","type":"Int","value":10,
                         "min":0,"max":100,"writable":true}})"));
    const Json::Value whole = Ask("/GetSetting", R"({"processing":{}})")["processing"];
    EXPECT_EQ(whole["procedureName"]["value"], "SizeStep");
    EXPECT_EQ(whole["inputs"].size(), 5u);
    EXPECT_FALSE(whole["outputs"]["output0"]["writable"].asBool());
    EXPECT_TRUE(whole.isMember("overlayIndex")) << "step 0 lists the overlay switches";
    EXPECT_FALSE(Ask("/GetSetting", R"({"processing":{"step1":{}}})")["processing"]["step1"].isMember("overlayIndex"));
}

TEST_F(SetInputTest, ASetInputDuringProcessWaitsForIt)
{
    // The marker file shows the order of the two threads. The step creates it when it starts and
    // writes "ended" into it at its end, so the test can tell when Process holds the step and
    // whether it is over.
    const std::string marker = sandbox.Path() + "process-started";
    ASSERT_EQ(Ask("/SetInput", "{\"step0\":{\"Pause\":1500,\"Marker\":\"" + marker + "\"}}")["step0"]["input3"],
              Parse(R"({"value":1500})"));
    // A future from std::async waits in its destructor, so even when an assertion below ends the
    // test, Process is over before the image and the marker path are destroyed.
    std::future<bool> run = std::async(std::launch::async, [&] { return processing.Process(image); });
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(marker));
    // Sent while the step is pausing. The request must block until Process lets go: the run that
    // has begun keeps Size 10 from start to end, and the next one sees 60. Pause goes back to 0 to
    // keep that next run short.
    const Json::Value reply = Ask("/SetInput", R"({"step0":{"Size":60,"Pause":0}})");
    // The step writes its end while Process still holds the step, before it lets go of it.
    EXPECT_EQ(ReadWholeFile(marker), "ended") << "the reply came before Process had ended";
    EXPECT_TRUE(run.get());
    EXPECT_EQ(reply["step0"]["input2"], Parse(R"({"value":60})"));
    EXPECT_EQ(Output("SizeAtStart"), 10);
    EXPECT_EQ(Output("SizeAtEnd"), 10) << "the list did not change under Process";
    ASSERT_TRUE(processing.Process(image));
    EXPECT_EQ(Output("SizeAtStart"), 60);
}

// --- the camera's images ------------------------------------------------------------------

// The simulated sensor in front of a flat field, with the image routes: a camera value
// SetSetting takes shows in the live image a client fetches next.
class SetSettingOnTheSensorTest : public PageSetupGeneralTest
{
  protected:
    void SetUp() override
    {
        Lentix::Simulation::SetLocalSensor(LX_CAMERA_MT9V032M);
        // A flat field gives images of one even grey, about 50 at the exposure of 1000, so the
        // mean is enough to judge the brightness.
        Lentix::Simulation::SetFlatField(50);
        Lentix::Simulation::SetFrameRate(200);
        settings.camera.isVirtual.value = false;
        WebServer::Instance().RegisterBuiltInRoutes();
        PageSetupGeneralTest::SetUp();
    }

    // Stops the camera before the base cleans up, so that it is not still running by then. This
    // also happens when an assertion has ended the test early.
    void TearDown() override
    {
        Camera::Instance().Stop();
        PageSetupGeneralTest::TearDown();
    }

    // Polls every 2 ms for up to 20 seconds. A timeout returns false instead of failing the test,
    // so the caller must assert the result.
    template <typename Predicate> static bool WaitFor(Predicate predicate)
    {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!predicate())
        {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Waits for `count` more images after the newest one now.
    static bool WaitImages(uint32_t count)
    {
        Camera& camera = Camera::Instance();
        // The target is fixed once: with image 7 as the newest and a count of 3 the wait ends at
        // image 10 or later.
        const uint32_t until = camera.GetLastProcessedImage() + count;
        return WaitFor([&] { return camera.GetLastProcessedImage() >= until; });
    }

    static double NewestStoredGrey()
    {
        cv::Mat image;
        return Camera::Instance().GetGoodImage(0, image) ? cv::mean(image)[0] : -1;
    }

    // The grey of "/image/Live.jpg" as a browser gets it.
    double LiveGrey()
    {
        const ServiceReply reply =
            ServiceReply::Parse(Exchange("GET /image/Live.jpg HTTP/1.1\r\nHost: device\r\n\r\n"));
        EXPECT_EQ(reply.status, 200);
        // Decoding to one grey channel makes the first element of the mean the grey itself. A body
        // that is no image decodes to an empty matrix and gives -1, far from the greys expected.
        const cv::Mat image =
            cv::imdecode(std::vector<uint8_t>(reply.body.begin(), reply.body.end()), cv::IMREAD_GRAYSCALE);
        return image.empty() ? -1 : cv::mean(image)[0];
    }
};

TEST_F(SetSettingOnTheSensorTest, ALongerExposureMakesTheLiveImageBrighter)
{
    Camera::Instance().Start();
    ASSERT_TRUE(WaitImages(3));
    EXPECT_NEAR(LiveGrey(), 50, 6);
    ASSERT_TRUE(WaitImages(2 * Camera::DefaultQueueLength));

    EXPECT_EQ(Ask("/SetSetting", R"({"camera":{"exposure":2000}})"),
              Parse(R"({"camera":{"exposure":{"value":2000}}})"));
    // More than 90 cannot come from the old exposure, whose images lie near 50. The stored images
    // are watched here, so the live image is not requested in between.
    ASSERT_TRUE(WaitFor([] { return NewestStoredGrey() > 90; })) << "the sensor takes the exposure";
    // Images nobody asked for, then one request.
    ASSERT_TRUE(WaitImages(2 * Camera::DefaultQueueLength));
    // Twice the exposure should double the grey of 50 to about 100. A live image kept from the
    // first request would still show about 50.
    EXPECT_NEAR(LiveGrey(), 100, 6) << "the live image is brighter";
}
} // namespace
