// Fixed values that several screens share: the product's name and logo, and the file
// filters handed to the open dialogs.
import type { FileFilter } from "./types";

export const PRODUCT_NAME = "Tarvels";
export const LOGO = "/tarvels.svg";

export const FIVEM_FILTER: FileFilter = { name: "FiveM", extensions: ["exe"] };
export const GTA_FILTER: FileFilter = { name: "Grand Theft Auto V", extensions: ["exe"] };
export const IMAGE_FILTER: FileFilter = {
  name: "Images",
  extensions: ["png", "jpg", "jpeg", "webp"],
};
export const CITIZENFX_FILTER: FileFilter = { name: "CitizenFX", extensions: ["ini"] };
export const TARVEL_FILTER: FileFilter = { name: "Profil Tarvels", extensions: ["tarvel"] };
