import { availableTool } from "./tools";
import { Home } from "./home/Home";
import { ToolWindow } from "./ToolWindow";
import { Toaster } from "../components";

/** "?tool=<id>" naming an available tool makes this page that tool's window; anything else is the home window. */
export function App() {
  const tool = availableTool(new URLSearchParams(location.search).get("tool"));
  return (
    <>
      {tool ? <ToolWindow tool={tool} /> : <Home />}
      <Toaster />
    </>
  );
}
