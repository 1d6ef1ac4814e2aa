// The shared action image lists of the desktop forms. Forms choose a picture only by its
// index into imlBaseActions22px; the order is fixed by resources/icon-manifest.txt.
#pragma once

#include "rtl/Classes.h"
#include "vcl/ImgList.h"

#include <string>

class TFResources : public rtl::TDataModule {
public:
    // Loads the five lists from the pictures compiled into the program, then fills the two
    // disabled lists. Makes itself the global FResources. Raises rtl::Exception when a
    // picture is missing.
    explicit TFResources(rtl::TComponent *AOwner);
    ~TFResources() override;
    std::string ClassName() const override { return "TFResources"; }

    vcl::TImageList *imlBaseActions22px;          // 22 x 22, 246 action pictures
    vcl::TImageList *imlBaseActions22px_disabled; // grey copy of imlBaseActions22px
    vcl::TImageList *imlBaseActions32px;          // 32 x 32, the same 246 actions by index
    vcl::TImageList *imlBaseActions32px_disabled; // grey copy of imlBaseActions32px
    vcl::TImageList *iml16px;                     // 16 x 16, 45 pictures

private:
    void loadPictures();
};

// The one instance, created at start-up (nullptr before and after it lives).
extern TFResources *FResources;
