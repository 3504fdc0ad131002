#pragma once

#include "SettingsFixture.h"
#include "support/ParameterBuilders.h"

#include "plugins/CommunicationBase.h"
#include "plugins/ProcessingBase.h"

#include <filesystem>
#include <string>
#include <vector>

// The process-wide settings object, fresh for each test, inside a sandbox root with the
// settings folder in place.
class SectionFixture : public SettingsFixture
{
  protected:
    SectionFixture() { std::filesystem::create_directories(install + ".quorix"); }

    static JsonValue Parse(const std::string& text) { return JsonValue(text); }

    // The "value" of the row with that name; null when there is none.
    static Json::Value RowValue(const JsonValue& rows, const std::string& name)
    {
        for (const auto& row : rows)
            if (row["name"].asString() == name)
                return row["value"];
        return Json::Value();
    }
    static std::vector<std::string> RowNames(const JsonValue& rows)
    {
        std::vector<std::string> names;
        for (const auto& row : rows)
            names.push_back(row["name"].asString());
        return names;
    }

    static const JsonValue EmptyArray() { return JsonValue(Json::Value(Json::arrayValue)); }

    Settings& settings = Settings::Instance();
};

// A processing back end that "loads" every procedure with a fixed set of parameters, so
// that the settings can be watched restoring values into a loaded step.
class DeclaringProcessingBackEnd : public ProcessingBase
{
  public:
    DeclaringProcessingBackEnd() { available = true; }

    bool Init(int step, std::vector<ProcessParameter>& initList) override
    {
        ++initCalls;
        initValuesSeen = initList;
        return initResult;
    }
    bool SetProcedure(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                      std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                      std::string& comment) override
    {
        loadedNames.push_back(name);
        if (!loadResult)
            return false;
        initList = declaredInit;
        inputList = declaredInput;
        outputList = declaredOutput;
        return true;
    }

    bool loadResult = true;
    bool initResult = true;
    int initCalls = 0;
    std::vector<std::string> loadedNames;
    std::vector<ProcessParameter> initValuesSeen;
    std::vector<ProcessParameter> declaredInit;
    std::vector<ProcessParameter> declaredInput;
    std::vector<ProcessParameter> declaredOutput;
};

// The same for the communication plug-in.
class DeclaringCommunicationBackEnd : public CommunicationBase
{
  public:
    DeclaringCommunicationBackEnd() { available = true; }

    bool Init(std::vector<ProcessParameter>& initList) override
    {
        ++initCalls;
        initValuesSeen = initList;
        return initResult;
    }
    bool SetProcedure(const std::string& name, std::vector<ProcessParameter>& initList,
                      std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                      std::string& comment) override
    {
        loadedNames.push_back(name);
        if (!loadResult)
            return false;
        initList = declaredInit;
        preList = declaredPre;
        postList = declaredPost;
        return true;
    }

    bool loadResult = true;
    bool initResult = true;
    int initCalls = 0;
    std::vector<std::string> loadedNames;
    std::vector<ProcessParameter> initValuesSeen;
    std::vector<ProcessParameter> declaredInit;
    std::vector<ProcessParameter> declaredPre;
    std::vector<ProcessParameter> declaredPost;
};
