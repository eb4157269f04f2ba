/*
 * Registers the tree, upload and read routes of files on one router.
 */
#include "files/routes.h"

#include "files/download.h"
#include "files/tree.h"
#include "files/upload.h"

namespace parlivox {

void registerFiles(Router& router) {
  registerFileTree(router);
  registerUploads(router);
  registerFileReads(router);
}

}  // namespace parlivox
