# Every function the plug-in header declares is in the program's dynamic symbol table,
# defined there (nm -DC, demangled): the 53 functions of the plug-in interface, with their
# exact parameter types.
set(expected
  "VezivovIDU::Buffer::GoodImageCount()"
  "VezivovIDU::Buffer::BadImageCount()"
  "VezivovIDU::Buffer::GoodGetTime(unsigned int)"
  "VezivovIDU::Buffer::BadGetTime(unsigned int)"
  "VezivovIDU::Buffer::GoodGetIndex(unsigned int)"
  "VezivovIDU::Buffer::BadGetIndex(unsigned int)"
  "VezivovIDU::Buffer::GoodGetImage(unsigned int, cv::Mat&)"
  "VezivovIDU::Buffer::BadGetImage(unsigned int, cv::Mat&)"
  "VezivovIDU::Buffer::GetImage(unsigned int, cv::Mat&)"
  "VezivovIDU::Camera::GetExposureTime(int&)"
  "VezivovIDU::Camera::SetExposureTime(int)"
  "VezivovIDU::Camera::GetGain(int&)"
  "VezivovIDU::Camera::SetGain(int)"
  "VezivovIDU::Camera::GetGainRGB(int&, int&, int&)"
  "VezivovIDU::Camera::SetGainRGB(int, int, int)"
  "VezivovIDU::Camera::GetBlackLevel(int&)"
  "VezivovIDU::Camera::SetBlackLevel(int)"
  "VezivovIDU::Camera::GetGamma(int&)"
  "VezivovIDU::Camera::SetGamma(int)"
  "VezivovIDU::Camera::GetFocus(int&)"
  "VezivovIDU::Camera::SetFocus(int)"
  "VezivovIDU::Camera::GetSensorName[abi:cxx11]()"
  "VezivovIDU::Camera::GetFpsGrabbing()"
  "VezivovIDU::Camera::GetFpsProcessing()"
  "VezivovIDU::Camera::IsGrabbingTooSlow()"
  "VezivovIDU::Log::AddMessage(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"
  "VezivovIDU::Log::AddWarning(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"
  "VezivovIDU::Log::AddError(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"
  "VezivovIDU::Utility::GetDateTimeWithMs[abi:cxx11](std::chrono::time_point<std::chrono::_V2::system_clock, std::chrono::duration<long, std::ratio<1l, 1000000000l> > >)"
  "VezivovIDU::Utility::GetCurrentYear()"
  "VezivovIDU::Utility::GetCurrentIp[abi:cxx11]()"
  "VezivovIDU::Utility::GetImageInfo(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, int&, int&, bool&)"
  "VezivovIDU::Utility::GetSystemName[abi:cxx11]()"
  "VezivovIDU::Utility::GetAppVersion[abi:cxx11]()"
  "VezivovIDU::Utility::GetAppVersionNumber[abi:cxx11]()"
  "VezivovIDU::Utility::GetLanguage[abi:cxx11]()"
  "VezivovIDU::Utility::GetAvailableMemory()"
  "VezivovIDU::Pelikor::GetDigitalInputCount()"
  "VezivovIDU::Pelikor::GetDigitalIn(unsigned int&)"
  "VezivovIDU::Pelikor::GetDigitalInBit(unsigned int, bool&)"
  "VezivovIDU::Pelikor::GetDigitalOutputCount()"
  "VezivovIDU::Pelikor::SetDigitalOut(unsigned int)"
  "VezivovIDU::Pelikor::SetDigitalOutBit(unsigned int, bool)"
  "VezivovIDU::Pelikor::GetTemperature()"
  "VezivovIDU::Pelikor::GetIOSchedulerCount()"
  "VezivovIDU::Pelikor::GetLEDCount()"
  "VezivovIDU::Pelikor::SetLEDs(unsigned int)"
  "VezivovIDU::Pelikor::SetLED(unsigned int, bool)"
  "VezivovIDU::Pelikor::GetMultiplexerObject()"
  "VezivovIDU::Pelikor::GetServiceObject()"
  "VezivovIDU::Pelikor::GetTriggerGeneratorObject()"
  "VezivovIDU::Pelikor::GetRs422Object()"
  "VezivovIDU::Pelikor::GetIOSchedulerObject(unsigned int)")

execute_process(COMMAND nm -DC ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm -DC ${PROGRAM} failed")
endif()
# Defined text symbols, weak (W) or global (T), one name per line.
string(REGEX MATCHALL "[0-9a-f]+ [WT] VezivovIDU::[^\n]*" defined "${symbols}")
set(names)
foreach(line IN LISTS defined)
  string(REGEX REPLACE "^[0-9a-f]+ [WT] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()

set(missing)
foreach(function IN LISTS expected)
  list(FIND names "${function}" found)
  if(found EQUAL -1)
    list(APPEND missing "${function}")
  endif()
endforeach()
list(LENGTH expected expected_count)
list(LENGTH names exported_count)
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "${PROGRAM} does not export:\n  ${text}")
endif()
if(NOT exported_count EQUAL expected_count)
  list(JOIN names "\n  " text)
  message(FATAL_ERROR "${PROGRAM} exports ${exported_count} plug-in functions, expected ${expected_count}:\n  ${text}")
endif()

# The header declares exactly these functions: one declaration per line ending in ");".
file(STRINGS ${HEADER} declarations REGEX "^[A-Za-z].*\\);")
list(LENGTH declarations declared_count)
if(NOT declared_count EQUAL expected_count)
  message(FATAL_ERROR "${HEADER} declares ${declared_count} functions, expected ${expected_count}")
endif()
message(STATUS "${exported_count} plug-in functions exported")
