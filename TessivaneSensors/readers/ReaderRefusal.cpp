#include "TessivaneSensors/readers/ReaderRefusal.h"

namespace TessivaneSensors {

void reportReaderRefusal(std::string, std::string_view, std::map<std::string, std::string>) {}

}  // namespace TessivaneSensors
