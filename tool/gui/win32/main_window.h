// The repair tool's window on Windows, a native Win32 form: name a project
// file, see the repaired file's name, start the repair job and follow it.
// What it shows and decides is the form logic shared with the Qt window;
// this is only the form.
#pragma once

#include <cstdint>
#include <string>

#include "tool/gui/form_logic.h"

// HWND without windows.h, whose macros rename functions of ours.
struct HWND__;
struct HFONT__;

class TForm22 {
public:
    TForm22();
    ~TForm22();
    TForm22(const TForm22&) = delete;
    TForm22& operator=(const TForm22&) = delete;

    // Creates the window with its components, hidden; false when the
    // system refuses it.
    bool Create();
    void Show();
    // Sets the edit box's text (which runs Edit1Change).
    void SetFileName(const std::string& Text);

    // The form, then its components with their designer names. OpenDialog1
    // is the system's open-file dialog, shown by Button1Click; Timer1 is the
    // form's timer of that id.
    HWND__* Handle = nullptr;
    HWND__* Label1 = nullptr;
    HWND__* Edit1 = nullptr;
    HWND__* Button1 = nullptr;
    HWND__* Label2 = nullptr;
    HWND__* Label3 = nullptr;
    HWND__* Button2 = nullptr;
    HWND__* ProgressBar1 = nullptr;
    static constexpr unsigned Timer1 = 1;

    void Button1Click();
    void Edit1Change();
    void Button2Click();
    void Timer1Timer();

    // The window procedure's work for one message; true when handled, with
    // Result set.
    bool HandleMessage(unsigned Message, std::uintptr_t WParam, std::intptr_t LParam, std::intptr_t& Result);

private:
    // Starts a repair of FileName (see TWindowJob::Start): the edit box and
    // "Browse..." disabled, "Repair" reading "Cancel".
    void StartJob(const std::string& FileName, bool Salvage);
    // Closing while a job runs stops it and waits for its cleanup.
    void Close();
    void SetControlsEnabled(bool Enabled);
    // A label as wide as its caption, at its designed place and height.
    void SizeToCaption(HWND__* Label, const orpf::gui::TPlace& At);
    int Scale(int Pixels) const;
    std::string EditText() const;

    orpf::gui::TWindowJob Job;
    HFONT__* Font = nullptr;
    int Dpi = 96;
    bool Label3Red = true;
};

// The main window, set by the program while it runs.
extern TForm22* Form22;
