#pragma once

// What a killed program leaves behind and the next start removes: the private work
// folders of the ZIP downloads in the temporary folder ("quorix-zip-..."), and the
// temporary copies of files that a save cut short ("<file>.tmp-......") in the folders the
// program writes its data files into (the processing steps' data folders, the video folder
// and the rectification folder; the settings folder is swept when the settings are
// loaded). Returns the number of entries removed.
int RemoveLeftovers();
