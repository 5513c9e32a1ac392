#pragma once
// The system's information sound, for a viewer asking to be let in. Callable
// from any thread; does nothing where there is no sound or display.
namespace yarvo {

void infoBeep();

}  // namespace yarvo
