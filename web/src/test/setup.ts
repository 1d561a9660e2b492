// Runs before every test file: the fake bridge first (the facade reads it once, when it
// loads), then a fresh store and bridge after each test.
import "./install";
import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";
import { initialState, useAppStore } from "../store";
import { fakeBridge } from "./fakeBridge";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  fakeBridge.reset();
  useAppStore.setState(initialState());
});
