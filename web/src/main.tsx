// Mounts the page into its one root element.
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("Tarvels root element is missing");
createRoot(root).render(<App />);
