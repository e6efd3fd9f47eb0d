#include "http/TFile.h"

TFile::TFile(std::intptr_t handle, std::int64_t length) : Handle(handle), LengthAtOpening(length) {}

TFile::~TFile()
{
    Close();
}
