// The words for problems and conversion notes, which arrive from the worker as codes.
import { t } from "../../i18n";
import type { Problem } from "./problems";
import type { Note } from "./yaml-read";

const KEY_KIND: Record<string, string> = {
  number: "数字",
  boolean: "布尔值",
  object: "空值",
  date: "日期",
  alias: "别名",
  collection: "列表或映射",
  bigint: "数字",
};

/** A problem's sentence in the interface language (YAML problems keep their raw text beside). */
export function problemText(p: Problem): string {
  const [a = "", b = ""] = p.args;
  switch (p.code) {
    case "unexpected-end":
      return t("文本意外结束：缺少值或闭合的括号");
    case "unexpected-char":
      return t("意外的字符 {0}", a);
    case "bad-word":
      return t("无效的值 {0}：JSON 只认 true、false、null、数字和带双引号的字符串", a);
    case "expected-key":
      return t("这里应是带双引号的键，却是 {0}", a);
    case "expected-colon":
      return t("键后面应是冒号，却是 {0}", a);
    case "expected-comma-object":
      return t("成员之间应是逗号或 }，却是 {0}", a);
    case "expected-comma-array":
      return t("元素之间应是逗号或 ]，却是 {0}", a);
    case "trailing-comma":
      return t("多余的逗号：最后一项后面不能有逗号");
    case "single-quote":
      return t("JSON 字符串要用双引号");
    case "comment":
      return t("JSON 不允许注释");
    case "bad-number":
      return t("无效的数字");
    case "leading-zero":
      return t("数字不能以 0 开头");
    case "bad-escape":
      return t("无效的转义 {0}", a);
    case "newline-in-string":
      return t("字符串没有闭合：字符串里不能直接换行");
    case "control-char":
      return t("字符串里有未转义的控制字符 U+{0}", a.toUpperCase());
    case "unterminated-string":
      return t("字符串没有闭合");
    case "extra-content":
      return t("值的后面还有多余的内容");
    case "duplicate-key":
      return t("重复的键“{0}”（第一次出现在第 {1} 行）", a, b);
    case "too-deep":
      return t("文档嵌套太深，无法处理");
    case "yaml:circular-alias":
      return t("别名 *{0} 引用了包含它自己的节点，无法展开", a);
    case "yaml:sort-alias":
      return t("排序会把别名放到它的锚点之前，YAML 不允许这样");
    case "yaml:BAD_INDENT":
    case "yaml:TAB_AS_INDENT":
      return p.code === "yaml:TAB_AS_INDENT" ? t("YAML 不能用制表符缩进") : t("缩进不正确");
    case "yaml:MISSING_CHAR":
      return t("缺少闭合的字符（引号或括号）");
    case "yaml:DUPLICATE_KEY":
      return t("重复的键");
    case "yaml:BAD_ALIAS":
      return t("别名无效或引用了不存在的锚点");
    case "yaml:MULTILINE_IMPLICIT_KEY":
    case "yaml:BLOCK_AS_IMPLICIT_KEY":
      return t("键不能跨行；可能缺少冒号后的空格或缩进不对");
    case "yaml:UNEXPECTED_TOKEN":
    case "yaml:BAD_SCALAR_START":
      return t("这里不能出现这个符号");
    case "yaml:BAD_DQ_ESCAPE":
      return t("双引号字符串里的转义无效");
    case "yaml:BLOCK_IN_FLOW":
      return t("花括号或方括号里不能写块结构");
    case "yaml:MULTIPLE_ANCHORS":
    case "yaml:MULTIPLE_TAGS":
    case "yaml:BAD_PROP_ORDER":
    case "yaml:ALIAS_PROPS":
      return t("锚点或标签的写法不对");
    case "yaml:KEY_OVER_1024_CHARS":
      return t("隐式键不能超过 1024 个字符");
    case "yaml:BAD_DIRECTIVE":
      return t("无效的指令");
    case "yaml:RESOURCE_EXHAUSTION":
      return t("别名展开后过大");
    case "yaml:alias-limit":
      return t("别名展开后过大（超过 {0} 处别名或 {1} MB 的 JSON），已停止转换", a, b);
    case "yaml:format-changes-value":
      return t("重排会改变 {0} 的值，文档没有改动", a);
    case "yaml:format-unreadable":
      return t("重排的结果无法再按 YAML 读出，文档没有改动");
    default:
      return t("YAML 语法错误");
  }
}

/** A conversion note in the interface language. */
export function noteText(n: Note): string {
  const [a = "", b = ""] = n.args;
  switch (n.code) {
    case "documents":
      return t("{0} 个 YAML 文档合成了一个 JSON 数组，每个文档一项", a);
    case "aliases":
      return t("{0} 处别名已展开为它引用的内容；JSON 没有锚点和别名", a);
    case "merge":
      return t("{0}：合并键 << 已展开为成员", a);
    case "comments":
      return t("JSON 不能保存注释；转回 YAML 时会放回原位");
    case "date":
      return t("{0}：日期 {1} 转为字符串", a, b);
    case "binary":
      return t("{0}：{1} 字节的二进制数据保留为 Base64 字符串", a, b);
    case "key":
      return t("{0}：{1}类型的键转为字符串", a, t(KEY_KIND[b] ?? "列表或映射"));
    case "duplicate":
      return t("{0}：重复的键都已写出", a);
    case "number":
      return t("{0}：JSON 没有 {1}，写成了字符串", a, b);
    case "tag":
      return t("{0}：标签 {1} 在 JSON 里无法保留，只保留了值", a, b);
    case "other":
      return t("{0}：值 {1} 转为字符串", a, b);
    case "more":
      return t("另有 {0} 条同类说明", a);
    default:
      return n.code;
  }
}
