// The window's interface, started by the entry once the appearance is painted: the
// language, then the home window or a tool window.
import { render } from "preact";
import { initLanguage } from "../i18n";
import { App } from "./App";

export function mount(container: HTMLElement): void {
  initLanguage();
  render(<App />, container);
}
