// The page's only language-dependent labels. Everything else on screen is French.
const LABELS = {
  fr: {
    profiles: "Profils",
    settings: "Réglages",
    packs: "Packs",
    cache: "Cache",
    addProfile: "Nouveau profil",
    emptyTitle: "Aucun profil",
    emptyBody: "Créez un profil pour capturer votre configuration locale.",
    launch: "Lancer",
    apply: "Appliquer",
    ready: "Prêt",
    unsupported: "Windows requis",
  },
  en: {
    profiles: "Profiles",
    settings: "Settings",
    packs: "Packs",
    cache: "Cache",
    addProfile: "New profile",
    emptyTitle: "No profiles",
    emptyBody: "Create a profile to capture your local configuration.",
    launch: "Launch",
    apply: "Apply",
    ready: "Ready",
    unsupported: "Windows required",
  },
} as const;

export type LabelKey = keyof (typeof LABELS)["fr"];

// A missing language counts as French; so does any language the table does not hold.
export function translate(language: string | null | undefined, key: LabelKey): string {
  const table = language === "en" ? LABELS.en : LABELS.fr;
  return table[key];
}
