// The device's register map: which registers exist, their sizes, access modes and first
// contents (the handlers are the device server's).
#include "industrial/gigevision/RegisterFile.h"

#include "acquisition/Camera.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "industrial/gigevision/GigEDescription.h"
#include "industrial/gigevision/RegisterAddresses.h"
#include "settings/Settings.h"

#include <cstdio>
#include <cstring>

namespace GigEVision
{
namespace
{
// One row of the tables below; CreateRegisters turns each row into a register through Add.
struct RegisterSpec
{
    uint32_t address;
    // In bytes and a multiple of 4, or the Register constructor throws. Anything above 4 makes the
    // register a text in Add, so a longer numeric register cannot be described by a row alone.
    uint32_t size;
    RegisterAccess access;
};

// Bootstrap registers, backed by the bootstrap memory. The GVSP capability register stays
// the plain register.
constexpr RegisterSpec BootstrapRegisters[] = {
    {Registers::Version, 4, ReadOnly},
    {Registers::DeviceMode, 4, ReadOnly},
    {Registers::MacAddressHigh, 4, ReadOnly},
    {Registers::MacAddressLow, 4, ReadOnly},
    {Registers::InterfaceCapability, 4, ReadOnly},
    {Registers::InterfaceConfiguration, 4, ReadWrite},
    {Registers::CurrentIpAddress, 4, ReadOnly},
    {Registers::CurrentSubnetMask, 4, ReadOnly},
    {Registers::CurrentDefaultGateway, 4, ReadOnly},
    {Registers::ManufacturerName, 32, ReadOnly},
    {Registers::ModelName, 32, ReadOnly},
    {Registers::DeviceVersion, 32, ReadOnly},
    {Registers::ManufacturerInfo, 48, ReadOnly},
    {Registers::SerialNumber, 16, ReadOnly},
    {Registers::UserDefinedName, 16, ReadWrite},
    {Registers::FirstUrl, 512, ReadOnly},
    {Registers::SecondUrl, 512, ReadOnly},
    {Registers::NetworkInterfaceCount, 4, ReadOnly},
    {Registers::PersistentIpAddress, 4, ReadWrite},
    {Registers::PersistentSubnetMask, 4, ReadWrite},
    {Registers::PersistentDefaultGateway, 4, ReadWrite},
    {Registers::LinkSpeed, 4, ReadOnly},
    {Registers::MessageChannelCount, 4, ReadOnly},
    {Registers::StreamChannelCount, 4, ReadOnly},
    {Registers::GvcpCapability, 4, ReadOnly},
    {Registers::HeartbeatTimeout, 4, ReadWrite},
    {Registers::TickFrequencyHigh, 4, ReadOnly},
    {Registers::TickFrequencyLow, 4, ReadOnly},
    {Registers::TimestampControl, 4, WriteOnly},
    {Registers::TimestampValueHigh, 4, ReadOnly},
    {Registers::TimestampValueLow, 4, ReadOnly},
    {Registers::ControlPrivilege, 4, ReadWrite},
    {Registers::StreamChannelPort, 4, ReadWrite},
    {Registers::StreamChannelPacketSize, 4, ReadWrite},
    {Registers::StreamChannelPacketDelay, 4, ReadWrite},
    {Registers::StreamChannelDestination, 4, ReadWrite},
    {Registers::StreamChannelSourcePort, 4, ReadWrite},
};

// Device registers, owning their words.
constexpr RegisterSpec DeviceRegisters[] = {
    {Registers::AcquisitionMode, 4, ReadWrite},
    {Registers::AcquisitionStart, 4, ReadWrite},
    {Registers::Width, 4, ReadOnly},
    {Registers::Height, 4, ReadOnly},
    {Registers::Gain, 4, ReadWrite},
    {Registers::Exposure, 4, ReadWrite},
    {Registers::FrameRate, 4, ReadWrite},
    {Registers::Mirror, 4, ReadWrite},
    {Registers::TestPattern, 4, ReadWrite},
    {Registers::StrobeMode, 4, ReadWrite},
    {Registers::StrobeOutput, 4, ReadWrite},
    {Registers::TriggerLine, 4, ReadWrite},
    {Registers::ReservedA030, 4, ReadOnly},
    {Registers::PayloadSize, 4, ReadOnly},
    {Registers::TriggerSoftware, 4, ReadWrite},
    {Registers::ResendEnabled, 4, ReadWrite},
    {Registers::FrameDelay, 4, ReadWrite},
    {Registers::AoiLeft, 4, ReadWrite},
    {Registers::AoiTop, 4, ReadWrite},
    {Registers::AoiRight, 4, ReadWrite},
    {Registers::AoiBottom, 4, ReadWrite},
    {Registers::UseStrobe, 4, ReadWrite},
    {Registers::BlackLevel, 4, ReadWrite},
    {Registers::Gamma, 4, ReadWrite},
    {Registers::UseGamma, 4, ReadWrite},
    {Registers::UseProcessing, 4, ReadWrite},
    {Registers::Focus, 4, ReadWrite},
    {Registers::GainRed, 4, ReadWrite},
    {Registers::GainGreen, 4, ReadWrite},
    {Registers::GainBlue, 4, ReadWrite},
    {Registers::DigitalInput, 4, ReadOnly},
    {Registers::DigitalOutput, 4, ReadWrite},
    {Registers::DigitalOutput0, 4, ReadWrite},
    {Registers::DigitalOutput0 + 4, 4, ReadWrite},
    {Registers::DigitalOutput0 + 8, 4, ReadWrite},
    {Registers::DigitalOutput0 + 12, 4, ReadWrite},
    {Registers::DigitalOutput0 + 16, 4, ReadWrite},
    {Registers::DigitalOutput0 + 20, 4, ReadWrite},
    {Registers::DigitalOutput0 + 24, 4, ReadWrite},
    {Registers::DigitalOutput0 + 28, 4, ReadWrite},
    {Registers::CameraType, 4, ReadOnly},
    {Registers::SetDefaults, 4, ReadWrite},
    {Registers::TriggerMode, 4, ReadWrite},
    {Registers::PixelFormat, 4, ReadOnly},
    {Registers::ReservedA130, 4, ReadOnly},
    {Registers::InqGainRgb, 4, ReadOnly},
    {Registers::InqMirror, 4, ReadOnly},
    {Registers::InqTestPattern, 4, ReadOnly},
    {Registers::InqMaxWidth, 4, ReadOnly},
    {Registers::InqMaxHeight, 4, ReadOnly},
    {Registers::InqMinExposure, 4, ReadOnly},
    {Registers::InqMaxExposure, 4, ReadOnly},
    {Registers::InqMinFocus, 4, ReadOnly},
    {Registers::InqMaxFocus, 4, ReadOnly},
    {Registers::InqStrobe, 4, ReadOnly},
    {Registers::InqMaxStrobe, 4, ReadOnly},
    {Registers::InqTriggerLine, 4, ReadOnly},
    {Registers::InqMaxPacketSize, 4, ReadOnly},
    {Registers::InqDeviceScanType, 4, ReadOnly},
    {Registers::InqDigitalInputCount, 4, ReadOnly},
    {Registers::InqDigitalOutputCount, 4, ReadOnly},
    {Registers::SensorName, 48, ReadOnly},
    {Registers::AppVersion, 48, ReadOnly},
    {Registers::Step0Name, 48, ReadOnly},
    {Registers::Step1Name, 48, ReadOnly},
    {Registers::Step2Name, 48, ReadOnly},
    {Registers::Step0Active, 4, ReadWrite},
    {Registers::Step1Active, 4, ReadWrite},
    {Registers::Step2Active, 4, ReadWrite},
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
    // The swap is unconditional and so counts on a little-endian host: the octets 11 22 33 44 are
    // loaded there as 0x44332211 and become 0x11223344. The host-order word is what the registers
    // store; replies swap it again.
    return __builtin_bswap32(value);
}
} // namespace

std::string RegisterFile::MakeFirstUrl(size_t length)
{
    char text[64];
    // Both numbers are hexadecimal without a prefix: a length of 4660 gives
    // "Local:test.xml;ff000000;1234". Even a 16-digit length makes only 40 characters, so the
    // buffer never cuts the text.
    std::snprintf(text, sizeof(text), "Local:test.xml;%x;%zx", DescriptionBase, length);
    return text;
}

// The order matters. Bootstrap memory gets its size before CreateRegisters, because the registers
// point into it, and WriteText fills that memory directly, so it needs no registers yet.
// WriteConstructorValues goes through the registers and therefore comes last.
RegisterFile::RegisterFile() : log(Log::Instance())
{
    sensorName = Camera::Instance().GetSensorName();
    versionNumber = Settings::Instance().versionNumber.value;

    xmlText = GetDescriptionResource();
    // Taken before the padding, so that the URL announces the true length of the description and
    // not the padded one.
    const size_t length = xmlText.size();
    // Memory reads come in multiples of 4 bytes, and ReadMemory refuses one that passes the end. A
    // length of 1001 gets 3 blanks and becomes 1004; the outer remainder keeps a length of 1004
    // from getting 4 more.
    xmlText.append((4 - length % 4) % 4, ' ');
    firstUrl = MakeFirstUrl(length);

    // From CreateRegisters on, registers hold pointers into this vector, so it must not be resized
    // or reassigned later.
    bootstrapMemory.assign(BootstrapWords, 0);
    // Register addresses count bytes and the memory is an array of words, hence the division by 4
    // here and below.
    bootstrapMemory[Registers::Version / 4] = BootstrapVersion;
    bootstrapMemory[Registers::MacAddressHigh / 4] = Helpers::GetMacAddressHigh();
    bootstrapMemory[Registers::MacAddressLow / 4] = Helpers::GetMacAddressLow();
    bootstrapMemory[Registers::InterfaceConfiguration / 4] = Helpers::GetIpConfiguration();
    bootstrapMemory[Registers::CurrentIpAddress / 4] = FromNetworkOrder(Helpers::GetIpAddressValue());
    bootstrapMemory[Registers::CurrentSubnetMask / 4] = FromNetworkOrder(Helpers::GetNetmaskValue());
    // Recorded with its first octet most significant already.
    bootstrapMemory[Registers::CurrentDefaultGateway / 4] = Helpers::GetGatewayValue();
    bootstrapMemory[Registers::HeartbeatTimeout / 4] = HeartbeatDefault;
    // If the call leaves this empty, WriteText fills the whole serial number field with zeros.
    std::string serial;
    Pelikor::Instance().GetSerialNumber(serial);
    WriteText(Registers::ManufacturerName, ManufacturerName, 32);
    WriteText(Registers::ModelName, ModelName, 32);
    WriteText(Registers::ManufacturerInfo, sensorName, 48);
    WriteText(Registers::DeviceVersion, versionNumber, 32);
    WriteText(Registers::FirstUrl, firstUrl, 512);
    WriteText(Registers::SerialNumber, serial, 16);

    CreateRegisters();
    WriteConstructorValues();
}

void RegisterFile::WriteText(uint32_t address, const std::string& text, size_t field)
{
    // The address is a byte offset here, not a word index. The bytes go in as they are, which is
    // the order a text register promises. The caller must pass an address and field that lie
    // inside the bootstrap memory, since nothing is checked here.
    char* bytes = reinterpret_cast<char*>(bootstrapMemory.data()) + address;
    std::memset(bytes, 0, field);
    // A shorter text is followed by zeros from the line above. One that fills the field is stored
    // without a terminating zero, and a longer one is cut: 20 characters in a 16-byte field keep
    // the first 16.
    std::memcpy(bytes, text.data(), std::min(text.size(), field));
}

void RegisterFile::Add(RegisterAccess access, uint32_t size, uint32_t address, bool bootstrap)
{
    // The base of the whole memory is passed, not the register's own place in it; the register
    // finds its words by its address. A null base makes it own zero-filled storage instead.
    Register reg(access, size, address, bootstrap ? bootstrapMemory.data() : nullptr);
    // The lock belongs to the register file and is shared by its registers, so one holder can keep
    // several registers still, as CopyBootstrapBlock does.
    reg.UseLock(&dataLock);
    reg.SetText(size > 4);
    // Takes the place of a register already at this address, as happens when a table row follows
    // the plain registers. Callbacks therefore have to be attached after the map is built.
    registers[address] = std::move(reg);
}

void RegisterFile::CreateRegisters()
{
    // One plain register for each of the 1024 words below 0x1000, so that addresses without a
    // table row can still be read and written. This loop has to run first: the rows below then
    // replace the plain registers at their start addresses.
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
            // A 32-byte text has seven such registers, at offsets 4 to 28. The lookup finds them
            // as long as the text ends by BootstrapEnd; beyond it, the brackets would create inert
            // registers.
            registers[inner].SetAccess(spec.access);
            // Find returns the inner register for an address past the first word, so it is this
            // flag, not that of the long register, that decides whether the word is swapped.
            registers[inner].SetText(true);
        }
    }
    // A longer device text has no inner registers: Find returns the text itself for each of its
    // words, and the caller works out the index.
    for (const RegisterSpec& spec : DeviceRegisters)
        Add(spec.access, spec.size, spec.address, false);
}

// SetValue skips the access check, which lets read-only registers get their contents here, and
// runs no callbacks. The returned statuses are dropped, so an address where no register starts
// would go unnoticed.
void RegisterFile::WriteConstructorValues()
{
    SetValue(Registers::HeartbeatTimeout, HeartbeatDefault);
    SetValue(Registers::DeviceMode, DeviceMode);
    SetValue(Registers::InterfaceCapability, InterfaceCapability);
    SetValue(Registers::NetworkInterfaceCount, 1);
    SetValue(Registers::MessageChannelCount, 1);
    SetValue(Registers::StreamChannelCount, 1);
    SetValue(Registers::StreamChannelPacketSize, PacketSizeDefault);
    // The frequency is one 64-bit number spread over two registers; 1000000 fits in the low word,
    // so the high word is 0.
    SetValue(Registers::TickFrequencyHigh, 0);
    SetValue(Registers::TickFrequencyLow, TickFrequency);
    SetValue(Registers::TimestampControl, 0);
    SetValue(Registers::PixelFormat, Mono8);
    SetValue(Registers::GvspCapability, StreamCapability);
    SetValue(Registers::GvcpCapability, ControlCapability);
    SetValue(Registers::LinkSpeed, LinkSpeed);
    // Device registers own their words, so WriteText, which writes into the bootstrap memory,
    // cannot reach these two texts.
    SetString(Registers::SensorName, sensorName);
    SetString(Registers::AppVersion, Settings::Instance().appVersion.value);
}
} // namespace GigEVision
