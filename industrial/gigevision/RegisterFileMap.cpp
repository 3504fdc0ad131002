// The device's register map: which registers exist, their sizes, access modes and first
// contents (the handlers are the device server's).
#include "industrial/gigevision/RegisterFile.h"

#include "acquisition/Camera.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "industrial/gigevision/GigEDescription.h"
#include "settings/Settings.h"

#include <cstdio>
#include <cstring>

namespace GigEVision
{
namespace
{
struct RegisterSpec
{
    uint32_t address;
    uint32_t size;
    RegisterAccess access;
};

// Bootstrap registers, backed by the bootstrap memory. 0x092C stays the plain register.
constexpr RegisterSpec BootstrapRegisters[] = {
    {0x0000, 4, ReadOnly},   {0x0004, 4, ReadOnly},  {0x0008, 4, ReadOnly},   {0x000C, 4, ReadOnly},
    {0x0010, 4, ReadOnly},   {0x0014, 4, ReadWrite}, {0x0024, 4, ReadOnly},   {0x0034, 4, ReadOnly},
    {0x0044, 4, ReadOnly},   {0x0048, 32, ReadOnly}, {0x0068, 32, ReadOnly},  {0x0088, 32, ReadOnly},
    {0x00A8, 48, ReadOnly},  {0x00D8, 16, ReadOnly}, {0x00E8, 16, ReadWrite}, {0x0200, 512, ReadOnly},
    {0x0400, 512, ReadOnly}, {0x0600, 4, ReadOnly},  {0x064C, 4, ReadWrite},  {0x065C, 4, ReadWrite},
    {0x066C, 4, ReadWrite},  {0x0670, 4, ReadOnly},  {0x0900, 4, ReadOnly},   {0x0904, 4, ReadOnly},
    {0x0934, 4, ReadOnly},   {0x0938, 4, ReadWrite}, {0x093C, 4, ReadOnly},   {0x0940, 4, ReadOnly},
    {0x0944, 4, WriteOnly},  {0x0948, 4, ReadOnly},  {0x094C, 4, ReadOnly},   {0x0A00, 4, ReadWrite},
    {0x0D00, 4, ReadWrite},  {0x0D04, 4, ReadWrite}, {0x0D08, 4, ReadWrite},  {0x0D18, 4, ReadWrite},
    {0x0D1C, 4, ReadWrite},
};

// Device registers, owning their words.
constexpr RegisterSpec DeviceRegisters[] = {
    {0xA000, 4, ReadWrite}, {0xA004, 4, ReadWrite}, {0xA008, 4, ReadOnly},  {0xA00C, 4, ReadOnly},
    {0xA010, 4, ReadWrite}, {0xA014, 4, ReadWrite}, {0xA018, 4, ReadWrite}, {0xA01C, 4, ReadWrite},
    {0xA020, 4, ReadWrite}, {0xA024, 4, ReadWrite}, {0xA028, 4, ReadWrite}, {0xA02C, 4, ReadWrite},
    {0xA030, 4, ReadOnly},  {0xA034, 4, ReadOnly},  {0xA040, 4, ReadWrite}, {0xA044, 4, ReadWrite},
    {0xA048, 4, ReadWrite}, {0xA04C, 4, ReadWrite}, {0xA050, 4, ReadWrite}, {0xA054, 4, ReadWrite},
    {0xA058, 4, ReadWrite}, {0xA05C, 4, ReadWrite}, {0xA060, 4, ReadWrite}, {0xA064, 4, ReadWrite},
    {0xA068, 4, ReadWrite}, {0xA06C, 4, ReadWrite}, {0xA07C, 4, ReadWrite}, {0xA080, 4, ReadWrite},
    {0xA084, 4, ReadWrite}, {0xA088, 4, ReadWrite}, {0xA08C, 4, ReadOnly},  {0xA090, 4, ReadWrite},
    {0xA094, 4, ReadWrite}, {0xA098, 4, ReadWrite}, {0xA09C, 4, ReadWrite}, {0xA0A0, 4, ReadWrite},
    {0xA0A4, 4, ReadWrite}, {0xA0A8, 4, ReadWrite}, {0xA0AC, 4, ReadWrite}, {0xA0B0, 4, ReadWrite},
    {0xA100, 4, ReadOnly},  {0xA110, 4, ReadWrite}, {0xA120, 4, ReadWrite}, {0xA128, 4, ReadOnly},
    {0xA130, 4, ReadOnly},  {0xA140, 4, ReadOnly},  {0xA144, 4, ReadOnly},  {0xA148, 4, ReadOnly},
    {0xA14C, 4, ReadOnly},  {0xA150, 4, ReadOnly},  {0xA154, 4, ReadOnly},  {0xA158, 4, ReadOnly},
    {0xA15C, 4, ReadOnly},  {0xA160, 4, ReadOnly},  {0xA164, 4, ReadOnly},  {0xA168, 4, ReadOnly},
    {0xA16C, 4, ReadOnly},  {0xA170, 4, ReadOnly},  {0xA174, 4, ReadOnly},  {0xA178, 4, ReadOnly},
    {0xA17C, 4, ReadOnly},  {0xA200, 48, ReadOnly}, {0xA230, 48, ReadOnly}, {0xA260, 48, ReadOnly},
    {0xA290, 48, ReadOnly}, {0xA2C0, 48, ReadOnly}, {0xA2F0, 4, ReadWrite}, {0xA2F4, 4, ReadWrite},
    {0xA2F8, 4, ReadWrite},
};

constexpr uint32_t BootstrapVersion = 0x00001001;
constexpr uint32_t DeviceMode = 0x80000001;
constexpr uint32_t InterfaceCapability = 7;
constexpr uint32_t HeartbeatDefault = 3000;
constexpr uint32_t PacketSizeDefault = 1500;
constexpr uint32_t TickFrequency = 1000000; // time stamps count microseconds
constexpr uint32_t Mono8 = 0x01080001;
constexpr uint32_t StreamCapability = 0xC0000000;
constexpr uint32_t ControlCapability = 3;
constexpr uint32_t LinkSpeed = 1000;

// A host-order value whose first octet is the most significant byte, from the network
// order that Helpers records.
uint32_t FromNetworkOrder(uint32_t value)
{
    return __builtin_bswap32(value);
}
} // namespace

std::string RegisterFile::MakeFirstUrl(size_t length)
{
    char text[64];
    std::snprintf(text, sizeof(text), "Local:test.xml;%x;%zx", DescriptionBase, length);
    return text;
}

RegisterFile::RegisterFile() : log(Log::Instance())
{
    sensorName = Camera::Instance().GetSensorName();
    versionNumber = Settings::Instance().versionNumber.value;

    xmlText = GetDescriptionResource();
    const size_t length = xmlText.size();
    xmlText.append((4 - length % 4) % 4, ' ');
    firstUrl = MakeFirstUrl(length);

    bootstrapMemory.assign(BootstrapWords, 0);
    bootstrapMemory[0x0000 / 4] = BootstrapVersion;
    bootstrapMemory[0x0008 / 4] = Helpers::GetMacAddressHigh();
    bootstrapMemory[0x000C / 4] = Helpers::GetMacAddressLow();
    bootstrapMemory[0x0014 / 4] = Helpers::GetIpConfiguration();
    bootstrapMemory[0x0024 / 4] = FromNetworkOrder(Helpers::GetIpAddressValue());
    bootstrapMemory[0x0034 / 4] = FromNetworkOrder(Helpers::GetNetmaskValue());
    // Recorded with its first octet most significant already.
    bootstrapMemory[0x0044 / 4] = Helpers::GetGatewayValue();
    bootstrapMemory[0x0938 / 4] = HeartbeatDefault;
    std::string serial;
    Pelikor::Instance().GetSerialNumber(serial);
    WriteText(0x0048, ManufacturerName, 32);
    WriteText(0x0068, ModelName, 32);
    WriteText(0x00A8, sensorName, 48);
    WriteText(0x0088, versionNumber, 32);
    WriteText(0x0200, firstUrl, 512);
    WriteText(0x00D8, serial, 16);

    CreateRegisters();
    WriteConstructorValues();
}

void RegisterFile::WriteText(uint32_t address, const std::string& text, size_t field)
{
    char* bytes = reinterpret_cast<char*>(bootstrapMemory.data()) + address;
    std::memset(bytes, 0, field);
    std::memcpy(bytes, text.data(), std::min(text.size(), field));
}

void RegisterFile::Add(RegisterAccess access, uint32_t size, uint32_t address, bool bootstrap)
{
    Register reg(access, size, address, bootstrap ? bootstrapMemory.data() : nullptr);
    reg.UseLock(&dataLock);
    reg.SetText(size > 4);
    registers[address] = std::move(reg);
}

void RegisterFile::CreateRegisters()
{
    for (uint32_t address = 0; address < BootstrapEnd; address += 4)
        Add(ReadWrite, 4, address, true);
    for (const RegisterSpec& spec : BootstrapRegisters)
    {
        Add(spec.access, spec.size, spec.address, true);
        // The plain registers inside a longer (text) register share its words: they take
        // its access mode, so that no word of a read-only text can be written through
        // them, and its byte order.
        for (uint32_t inner = spec.address + 4; inner < spec.address + spec.size; inner += 4)
        {
            registers[inner].SetAccess(spec.access);
            registers[inner].SetText(true);
        }
    }
    for (const RegisterSpec& spec : DeviceRegisters)
        Add(spec.access, spec.size, spec.address, false);
}

void RegisterFile::WriteConstructorValues()
{
    SetValue(0x0938, HeartbeatDefault);
    SetValue(0x0004, DeviceMode);
    SetValue(0x0010, InterfaceCapability);
    SetValue(0x0600, 1);
    SetValue(0x0900, 1);
    SetValue(0x0904, 1);
    SetValue(0x0D04, PacketSizeDefault);
    SetValue(0x093C, 0);
    SetValue(0x0940, TickFrequency);
    SetValue(0x0944, 0);
    SetValue(0xA128, Mono8);
    SetValue(0x092C, StreamCapability);
    SetValue(0x0934, ControlCapability);
    SetValue(0x0670, LinkSpeed);
    SetString(0xA200, sensorName);
    SetString(0xA230, Settings::Instance().appVersion.value);
}
} // namespace GigEVision
